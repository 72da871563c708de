-- Adds two recipient columns for caching the recipient's Discord avatar in two tiers: a
-- durable copy on a GitHub branch and a local disk cache.
ALTER TABLE recipients ADD COLUMN avatar_hash TEXT;
ALTER TABLE recipients ADD COLUMN avatar_gh_sha TEXT;
