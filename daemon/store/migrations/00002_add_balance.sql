-- +goose Up
-- Create table `balance`: a user's total and withdrawable balance over time.
CREATE TABLE `balance` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `total` real NOT NULL, `withdrawable` real NOT NULL, `updated_at` integer NOT NULL, `user_id` integer NOT NULL, CONSTRAINT `balance_user_user` FOREIGN KEY (`user_id`) REFERENCES `user` (`id`) ON DELETE CASCADE);

-- +goose Down
-- Drop table `balance`.
DROP TABLE `balance`;
