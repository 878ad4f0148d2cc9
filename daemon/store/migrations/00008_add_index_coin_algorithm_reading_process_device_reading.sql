-- +goose Up
-- Create index `coinalgorithmreading_process_device_reading_id`: the benchmark statistics join hash rates to process-device readings.
CREATE INDEX `coinalgorithmreading_process_device_reading_id` ON `coin_algorithm_reading` (`process_device_reading_id`);
-- Create index `processdevicereading_process_device_id`: the benchmark statistics join process-device readings to process devices.
CREATE INDEX `processdevicereading_process_device_id` ON `process_device_reading` (`process_device_id`);

-- +goose Down
-- Drop index `processdevicereading_process_device_id`.
DROP INDEX `processdevicereading_process_device_id`;
-- Drop index `coinalgorithmreading_process_device_reading_id`.
DROP INDEX `coinalgorithmreading_process_device_reading_id`;
