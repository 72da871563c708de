-- Renames the serial unit state "Created" to "Available".
UPDATE serial_instances SET state = 'Available' WHERE state = 'Created';
