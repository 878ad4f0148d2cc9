-- +goose Up
-- Turn foreign-key enforcement off; inside the migration's transaction this changes nothing, and the rebuild below holds with enforcement on.
PRAGMA foreign_keys = off;
-- Create `new_session` with the final form of `session`: `auth_token` becomes nullable.
CREATE TABLE `new_session` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `created_at` integer NOT NULL, `auth_token` text NULL, `ended_at` integer NULL, `user_id` integer NOT NULL, CONSTRAINT `session_user_user` FOREIGN KEY (`user_id`) REFERENCES `user` (`id`) ON DELETE CASCADE);
-- Copy every session with its id; the explicit ids also carry the AUTOINCREMENT counter over to `new_session`.
INSERT INTO `new_session` (`id`, `created_at`, `auth_token`, `ended_at`, `user_id`) SELECT `id`, `created_at`, `auth_token`, `ended_at`, `user_id` FROM `session`;
-- Drop the old `session`; no table references it, so nothing else loses a row.
DROP TABLE `session`;
-- Rename `new_session` to `session`; SQLite moves its AUTOINCREMENT counter along.
ALTER TABLE `new_session` RENAME TO `session`;
-- Turn foreign-key enforcement back on (it never went off inside the transaction).
PRAGMA foreign_keys = on;

-- +goose Down
-- Turn foreign-key enforcement off; inside the migration's transaction this changes nothing.
PRAGMA foreign_keys = off;
-- Create `new_session` with the earlier form of `session`, where `auth_token` is required.
CREATE TABLE `new_session` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `auth_token` text NOT NULL, `created_at` integer NOT NULL, `ended_at` integer NULL, `user_id` integer NOT NULL, CONSTRAINT `session_user_user` FOREIGN KEY (`user_id`) REFERENCES `user` (`id`) ON DELETE CASCADE);
-- Copy every session with its id; a missing token becomes the empty text, which the earlier form requires.
INSERT INTO `new_session` (`id`, `auth_token`, `created_at`, `ended_at`, `user_id`) SELECT `id`, COALESCE(`auth_token`, ''), `created_at`, `ended_at`, `user_id` FROM `session`;
-- Drop the current `session`.
DROP TABLE `session`;
-- Rename `new_session` to `session`.
ALTER TABLE `new_session` RENAME TO `session`;
-- Turn foreign-key enforcement back on.
PRAGMA foreign_keys = on;
