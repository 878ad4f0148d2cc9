-- +goose Up
-- Add column `integrated` to `device`: whether the graphics device is built into the processor.
ALTER TABLE `device` ADD COLUMN `integrated` bool NULL;

-- +goose Down
-- Drop column `integrated` from `device`.
ALTER TABLE `device` DROP COLUMN `integrated`;
