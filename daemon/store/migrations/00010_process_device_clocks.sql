-- +goose Up
-- Add column `core_clock_locked` to `process_device`: the locked core clock the process ran with.
ALTER TABLE `process_device` ADD COLUMN `core_clock_locked` integer NULL;
-- Add column `memory_clock_locked` to `process_device`: the locked memory clock the process ran with.
ALTER TABLE `process_device` ADD COLUMN `memory_clock_locked` integer NULL;
-- Add column `core_clock_vf_offset` to `process_device`: the core clock offset the process ran with.
ALTER TABLE `process_device` ADD COLUMN `core_clock_vf_offset` integer NULL;
-- Add column `memory_clock_vf_offset` to `process_device`: the memory clock offset the process ran with.
ALTER TABLE `process_device` ADD COLUMN `memory_clock_vf_offset` integer NULL;

-- +goose Down
-- Drop column `memory_clock_vf_offset` from `process_device`.
ALTER TABLE `process_device` DROP COLUMN `memory_clock_vf_offset`;
-- Drop column `core_clock_vf_offset` from `process_device`.
ALTER TABLE `process_device` DROP COLUMN `core_clock_vf_offset`;
-- Drop column `memory_clock_locked` from `process_device`.
ALTER TABLE `process_device` DROP COLUMN `memory_clock_locked`;
-- Drop column `core_clock_locked` from `process_device`.
ALTER TABLE `process_device` DROP COLUMN `core_clock_locked`;
