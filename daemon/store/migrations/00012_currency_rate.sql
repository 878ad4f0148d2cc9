-- +goose Up
-- Create table `currency`: the display currencies of the built-in catalogue.
CREATE TABLE `currency` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` text NOT NULL);
-- Create unique index `currency_name_key`: a currency code exists once.
CREATE UNIQUE INDEX `currency_name_key` ON `currency` (`name`);
-- Create table `currency_rate`: the rates of a currency over time.
CREATE TABLE `currency_rate` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `rate` real NOT NULL, `updated_at` integer NOT NULL, `currency_id` integer NOT NULL, CONSTRAINT `currency_rate_currency_currency` FOREIGN KEY (`currency_id`) REFERENCES `currency` (`id`) ON DELETE CASCADE);

-- +goose Down
-- Drop table `currency_rate`.
DROP TABLE `currency_rate`;
-- Drop index `currency_name_key`.
DROP INDEX `currency_name_key`;
-- Drop table `currency`.
DROP TABLE `currency`;
