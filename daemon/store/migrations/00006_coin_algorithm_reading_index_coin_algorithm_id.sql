-- +goose Up
-- Create index `coinalgorithmreading_coin_algorithm_id` on `coin_algorithm_reading` (`coin_algorithm_id`).
CREATE INDEX `coinalgorithmreading_coin_algorithm_id` ON `coin_algorithm_reading` (`coin_algorithm_id`);

-- +goose Down
-- Drop index `coinalgorithmreading_coin_algorithm_id`.
DROP INDEX `coinalgorithmreading_coin_algorithm_id`;
