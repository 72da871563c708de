-- Adds the card's GitHub issue number; synced_at to notes, the write-back sync state kept for
-- a later two-way sync; and retry_count and last_attempted_at to pending edits, for the
-- back-off of the PendingEditFlusher that writes queued edits out.
ALTER TABLE cards ADD COLUMN github_issue_number INTEGER;
ALTER TABLE notes ADD COLUMN synced_at TEXT;
ALTER TABLE pending_edits ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pending_edits ADD COLUMN last_attempted_at TEXT;
