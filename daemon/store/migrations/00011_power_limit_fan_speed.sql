-- +goose Up
-- Add column `power_limit` to `device_algorithm_combination_configuration`: the user's power limit.
ALTER TABLE `device_algorithm_combination_configuration` ADD COLUMN `power_limit` integer NULL;
-- Add column `fan_speed` to `device_algorithm_combination_configuration`: the user's fan speed.
ALTER TABLE `device_algorithm_combination_configuration` ADD COLUMN `fan_speed` integer NULL;
-- Add column `power_limit` to `process_device`: the power limit the process ran with.
ALTER TABLE `process_device` ADD COLUMN `power_limit` integer NULL;
-- Add column `fan_speed` to `process_device`: the fan speed the process ran with.
ALTER TABLE `process_device` ADD COLUMN `fan_speed` integer NULL;

-- +goose Down
-- Drop column `fan_speed` from `process_device`.
ALTER TABLE `process_device` DROP COLUMN `fan_speed`;
-- Drop column `power_limit` from `process_device`.
ALTER TABLE `process_device` DROP COLUMN `power_limit`;
-- Drop column `fan_speed` from `device_algorithm_combination_configuration`.
ALTER TABLE `device_algorithm_combination_configuration` DROP COLUMN `fan_speed`;
-- Drop column `power_limit` from `device_algorithm_combination_configuration`.
ALTER TABLE `device_algorithm_combination_configuration` DROP COLUMN `power_limit`;
