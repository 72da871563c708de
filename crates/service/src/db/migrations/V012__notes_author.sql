-- Adds the author of a note: the author's GitHub handle.
ALTER TABLE notes ADD COLUMN author TEXT;
