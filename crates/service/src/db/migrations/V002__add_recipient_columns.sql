-- Adds recipient columns that mirror fields of the recipient's GitHub Project item: the
-- purpose, a display colour derived from the purpose (stored only for convenience), the vision
-- prescription for OD and OS, and two parallel lists, product names and product Shopify URLs.
ALTER TABLE recipients ADD COLUMN purpose TEXT;
ALTER TABLE recipients ADD COLUMN purpose_color TEXT;
ALTER TABLE recipients ADD COLUMN vision_rx_od TEXT;
ALTER TABLE recipients ADD COLUMN vision_rx_os TEXT;
ALTER TABLE recipients ADD COLUMN product_names TEXT;
ALTER TABLE recipients ADD COLUMN product_shopify_urls TEXT;
