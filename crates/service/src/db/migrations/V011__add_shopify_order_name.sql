-- Adds the Shopify order name to cards.
ALTER TABLE cards ADD COLUMN shopify_order_name TEXT;
