-- +goose Up
-- Add column `ip_country` to `computer`: the country of the machine's public address.
ALTER TABLE `computer` ADD COLUMN `ip_country` text NULL;
-- Add column `ip_country_updated_at` to `computer`: when that country was last looked up.
ALTER TABLE `computer` ADD COLUMN `ip_country_updated_at` integer NULL;

-- +goose Down
-- Drop column `ip_country_updated_at` from `computer`.
ALTER TABLE `computer` DROP COLUMN `ip_country_updated_at`;
-- Drop column `ip_country` from `computer`.
ALTER TABLE `computer` DROP COLUMN `ip_country`;
