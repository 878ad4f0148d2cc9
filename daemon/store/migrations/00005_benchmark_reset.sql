-- +goose Up
-- Create table `benchmark_reset`: resets of the benchmark results, each tied to a reading.
CREATE TABLE `benchmark_reset` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `reading_id` integer NOT NULL, CONSTRAINT `benchmark_reset_reading_reading` FOREIGN KEY (`reading_id`) REFERENCES `reading` (`id`) ON DELETE CASCADE);

-- +goose Down
-- Drop table `benchmark_reset`.
DROP TABLE `benchmark_reset`;
