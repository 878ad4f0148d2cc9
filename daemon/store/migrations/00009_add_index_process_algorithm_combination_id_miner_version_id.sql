-- +goose Up
-- Create index `process_algorithm_combination_id_miner_version_id`: the benchmark statistics filter processes by combination and miner version.
CREATE INDEX `process_algorithm_combination_id_miner_version_id` ON `process` (`algorithm_combination_id`, `miner_version_id`);

-- +goose Down
-- Drop index `process_algorithm_combination_id_miner_version_id`.
DROP INDEX `process_algorithm_combination_id_miner_version_id`;
