-- +goose Up
-- Drop index `coinalgorithmreading_coin_algorithm_id`, which the previous version created.
DROP INDEX `coinalgorithmreading_coin_algorithm_id`;

-- +goose Down
-- Create index `coinalgorithmreading_coin_algorithm_id` on `coin_algorithm_reading` (`coin_algorithm_id`) again.
CREATE INDEX `coinalgorithmreading_coin_algorithm_id` ON `coin_algorithm_reading` (`coin_algorithm_id`);
