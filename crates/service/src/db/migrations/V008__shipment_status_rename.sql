-- Renames card shipment statuses to the new state names.
UPDATE cards SET shipment_status = 'Preparing' WHERE shipment_status = 'Not Shipped';
UPDATE cards SET shipment_status = 'Preparing' WHERE shipment_status = 'Unfulfilled';
UPDATE cards SET shipment_status = 'Packing' WHERE shipment_status = 'Label Created';
UPDATE cards SET shipment_status = 'Packing' WHERE shipment_status = 'Shipped';
UPDATE cards SET shipment_status = 'Return In Transit' WHERE shipment_status = 'Return Initiated';
