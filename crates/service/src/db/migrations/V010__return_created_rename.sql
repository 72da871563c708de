-- Renames "Return Initiated" to "Return Created" in cards and serial units.
UPDATE cards SET shipment_status = 'Return Created' WHERE shipment_status = 'Return Initiated';
UPDATE serial_instances SET state = 'Return Created' WHERE state = 'Return Initiated';
