-- Adds product_refs_json to cards: a JSON array of objects with the members product_id and
-- serial_id. It replaces the free-form product names for assigning products to a card.
ALTER TABLE cards ADD COLUMN product_refs_json TEXT DEFAULT '[]';
