-- +goose Up
-- Add column `digest` to `miner_version`: the archive's digest as the release listing gave it ("sha256:" and 64 hexadecimal digits), kept so that an install after a restart is checked like one before it; NULL when the listing gave none.
ALTER TABLE `miner_version` ADD COLUMN `digest` text NULL;

-- +goose Down
-- Drop column `digest` from `miner_version`.
ALTER TABLE `miner_version` DROP COLUMN `digest`;
