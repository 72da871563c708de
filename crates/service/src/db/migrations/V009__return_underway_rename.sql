-- Renames "Return In Transit" to "Return Underway" in cards and serial units.
UPDATE cards SET shipment_status = 'Return Underway' WHERE shipment_status = 'Return In Transit';
UPDATE serial_instances SET state = 'Return Underway' WHERE state = 'Return In Transit';
