-- Adds github_issue_number to products and serial units, to track their GitHub issues.
-- No unit-reference or parent-reference columns: parent and child issues are linked as GitHub
-- sub-issues.
ALTER TABLE products ADD COLUMN github_issue_number INTEGER;
ALTER TABLE serial_instances ADD COLUMN github_issue_number INTEGER;
