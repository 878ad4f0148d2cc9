-- +goose Up
-- Create table `algorithm`: the mining algorithms of the built-in catalogue.
CREATE TABLE `algorithm` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` text NOT NULL);
-- Create unique index `algorithm_name_key`: an algorithm name exists once.
CREATE UNIQUE INDEX `algorithm_name_key` ON `algorithm` (`name`);
-- Create table `algorithm_combination`: sets of coin algorithms mined together.
CREATE TABLE `algorithm_combination` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT);
-- Create table `algorithm_combination_element`: the coin algorithms of a combination with their position.
CREATE TABLE `algorithm_combination_element` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `order` integer NOT NULL, `algorithm_combination_id` integer NOT NULL, `coin_algorithm_id` integer NOT NULL, CONSTRAINT `algorithm_combination_element_algorithm_combination_algorithm_combination` FOREIGN KEY (`algorithm_combination_id`) REFERENCES `algorithm_combination` (`id`) ON DELETE CASCADE, CONSTRAINT `algorithm_combination_element_coin_algorithm_coin_algorithm` FOREIGN KEY (`coin_algorithm_id`) REFERENCES `coin_algorithm` (`id`) ON DELETE CASCADE);
-- Create unique index `algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id`: a combination holds a coin algorithm once.
CREATE UNIQUE INDEX `algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id` ON `algorithm_combination_element` (`algorithm_combination_id`, `coin_algorithm_id`);
-- Create unique index `algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id_order` on combination, coin algorithm and position.
CREATE UNIQUE INDEX `algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id_order` ON `algorithm_combination_element` (`algorithm_combination_id`, `coin_algorithm_id`, `order`);
-- Create table `algorithm_combination_implementation`: the miner versions that can mine a combination.
CREATE TABLE `algorithm_combination_implementation` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `miner_version_id` integer NOT NULL, `algorithm_combination_id` integer NOT NULL, CONSTRAINT `algorithm_combination_implementation_miner_version_miner_version` FOREIGN KEY (`miner_version_id`) REFERENCES `miner_version` (`id`) ON DELETE CASCADE, CONSTRAINT `algorithm_combination_implementation_algorithm_combination_algorithm_combination` FOREIGN KEY (`algorithm_combination_id`) REFERENCES `algorithm_combination` (`id`) ON DELETE CASCADE);
-- Create unique index `algorithmcombinationimplementation_miner_version_id_algorithm_combination_id`: one row per miner version and combination.
CREATE UNIQUE INDEX `algorithmcombinationimplementation_miner_version_id_algorithm_combination_id` ON `algorithm_combination_implementation` (`miner_version_id`, `algorithm_combination_id`);
-- Create table `bus`: the buses of the built-in catalogue.
CREATE TABLE `bus` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` text NOT NULL);
-- Create unique index `bus_name_key`: a bus name exists once.
CREATE UNIQUE INDEX `bus_name_key` ON `bus` (`name`);
-- Create table `coin`: the coins of the built-in catalogue.
CREATE TABLE `coin` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` text NOT NULL);
-- Create unique index `coin_name_key`: a coin name exists once.
CREATE UNIQUE INDEX `coin_name_key` ON `coin` (`name`);
-- Create table `coin_algorithm`: a coin mined with one algorithm.
CREATE TABLE `coin_algorithm` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `coin_id` integer NOT NULL, `algorithm_id` integer NOT NULL, CONSTRAINT `coin_algorithm_coin_coin` FOREIGN KEY (`coin_id`) REFERENCES `coin` (`id`) ON DELETE CASCADE, CONSTRAINT `coin_algorithm_algorithm_algorithm` FOREIGN KEY (`algorithm_id`) REFERENCES `algorithm` (`id`) ON DELETE CASCADE);
-- Create unique index `coinalgorithm_coin_id_algorithm_id`: one row per coin and algorithm.
CREATE UNIQUE INDEX `coinalgorithm_coin_id_algorithm_id` ON `coin_algorithm` (`coin_id`, `algorithm_id`);
-- Create table `coin_algorithm_profitability`: profitability of a coin algorithm over time.
CREATE TABLE `coin_algorithm_profitability` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `profitability` real NOT NULL, `updated_at` integer NOT NULL, `coin_algorithm_id` integer NOT NULL, CONSTRAINT `coin_algorithm_profitability_coin_algorithm_coin_algorithm` FOREIGN KEY (`coin_algorithm_id`) REFERENCES `coin_algorithm` (`id`) ON DELETE CASCADE);
-- Create table `coin_algorithm_reading`: hash rates per coin algorithm in a process-device reading.
CREATE TABLE `coin_algorithm_reading` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `hashrate` integer NOT NULL, `process_device_reading_id` integer NOT NULL, `coin_algorithm_id` integer NOT NULL, CONSTRAINT `coin_algorithm_reading_process_device_reading_process_device_reading` FOREIGN KEY (`process_device_reading_id`) REFERENCES `process_device_reading` (`id`) ON DELETE CASCADE, CONSTRAINT `coin_algorithm_reading_coin_algorithm_coin_algorithm` FOREIGN KEY (`coin_algorithm_id`) REFERENCES `coin_algorithm` (`id`) ON DELETE CASCADE);
-- Create table `computer`: the machine as registered for a user.
CREATE TABLE `computer` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` text NULL, `created_at` integer NOT NULL, `server_computer_id` integer NULL, `system_manufacturer` text NULL, `system_product_name` text NULL, `system_version` text NULL, `system_serial_number` text NULL, `system_uuid` text NULL, `system_family` text NULL, `motherboard_manufacturer` text NULL, `motherboard_product_name` text NULL, `motherboard_version` text NULL, `motherboard_serial_number` text NULL, `user_id` integer NOT NULL, CONSTRAINT `computer_user_users` FOREIGN KEY (`user_id`) REFERENCES `user` (`id`) ON DELETE CASCADE);
-- Create table `device`: graphics cards and processors of a computer.
CREATE TABLE `device` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` text NOT NULL, `pci_class_code` integer NULL, `pci_vendor_id` integer NULL, `pci_device_id` integer NULL, `pci_subsystem_vendor_id` integer NULL, `pci_subsystem_id` integer NULL, `pci_revision_id` integer NULL, `uuid` text NULL, `architecture` text NULL, `memory_size` integer NULL, `computer_id` integer NOT NULL, `type_id` integer NOT NULL, `vendor_id` integer NOT NULL, CONSTRAINT `device_computer_computer` FOREIGN KEY (`computer_id`) REFERENCES `computer` (`id`) ON DELETE CASCADE, CONSTRAINT `device_device_type_type` FOREIGN KEY (`type_id`) REFERENCES `device_type` (`id`) ON DELETE CASCADE, CONSTRAINT `device_vendor_vendor` FOREIGN KEY (`vendor_id`) REFERENCES `vendor` (`id`) ON DELETE CASCADE);
-- Create table `device_algorithm_combination_configuration`: the user's settings for a device and combination.
CREATE TABLE `device_algorithm_combination_configuration` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `disabled` bool NULL, `core_clock_locked` integer NULL, `memory_clock_locked` integer NULL, `core_clock_vf_offset` integer NULL, `memory_clock_vf_offset` integer NULL, `device_id` integer NOT NULL, `algorithm_combination_id` integer NOT NULL, CONSTRAINT `device_algorithm_combination_configuration_device_device` FOREIGN KEY (`device_id`) REFERENCES `device` (`id`) ON DELETE CASCADE, CONSTRAINT `device_algorithm_combination_configuration_algorithm_combination_algorithm_combination` FOREIGN KEY (`algorithm_combination_id`) REFERENCES `algorithm_combination` (`id`) ON DELETE CASCADE);
-- Create unique index `devicealgorithmcombinationconfiguration_device_id_algorithm_combination_id`: one setting per device and combination.
CREATE UNIQUE INDEX `devicealgorithmcombinationconfiguration_device_id_algorithm_combination_id` ON `device_algorithm_combination_configuration` (`device_id`, `algorithm_combination_id`);
-- Create table `device_algorithm_combination_miner_configuration`: the user's exclusion of a miner for a device and combination.
CREATE TABLE `device_algorithm_combination_miner_configuration` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `disabled` bool NULL, `device_id` integer NOT NULL, `algorithm_combination_id` integer NOT NULL, `miner_id` integer NOT NULL, CONSTRAINT `device_algorithm_combination_miner_configuration_device_device` FOREIGN KEY (`device_id`) REFERENCES `device` (`id`) ON DELETE CASCADE, CONSTRAINT `device_algorithm_combination_miner_configuration_algorithm_combination_algorithm_combination` FOREIGN KEY (`algorithm_combination_id`) REFERENCES `algorithm_combination` (`id`) ON DELETE CASCADE, CONSTRAINT `device_algorithm_combination_miner_configuration_miner_miner` FOREIGN KEY (`miner_id`) REFERENCES `miner` (`id`) ON DELETE CASCADE);
-- Create unique index `devicealgorithmcombinationminerconfiguration_device_id_algorithm_combination_id_miner_id`: one row per device, combination and miner.
CREATE UNIQUE INDEX `devicealgorithmcombinationminerconfiguration_device_id_algorithm_combination_id_miner_id` ON `device_algorithm_combination_miner_configuration` (`device_id`, `algorithm_combination_id`, `miner_id`);
-- Create table `device_configuration`: the user's exclusion of a device.
CREATE TABLE `device_configuration` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `disabled` bool NULL, `device_id` integer NOT NULL, CONSTRAINT `device_configuration_device_device` FOREIGN KEY (`device_id`) REFERENCES `device` (`id`) ON DELETE CASCADE);
-- Create table `device_family`: pairs of device type and vendor of the built-in catalogue.
CREATE TABLE `device_family` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `device_type_id` integer NOT NULL, `vendor_id` integer NOT NULL, CONSTRAINT `device_family_device_type_device_type` FOREIGN KEY (`device_type_id`) REFERENCES `device_type` (`id`) ON DELETE CASCADE, CONSTRAINT `device_family_vendor_vendor` FOREIGN KEY (`vendor_id`) REFERENCES `vendor` (`id`) ON DELETE CASCADE);
-- Create unique index `devicefamily_device_type_id_vendor_id`: one family per device type and vendor.
CREATE UNIQUE INDEX `devicefamily_device_type_id_vendor_id` ON `device_family` (`device_type_id`, `vendor_id`);
-- Create table `device_reading`: sensor values of a device in one reading.
CREATE TABLE `device_reading` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `address` integer NOT NULL, `core_temperature` integer NULL, `memory_temperature` integer NULL, `power_usage` integer NULL, `core_clock` integer NULL, `memory_clock` integer NULL, `fan_speed` integer NULL, `reading_id` integer NOT NULL, `device_id` integer NOT NULL, `bus_id` integer NOT NULL, CONSTRAINT `device_reading_reading_reading` FOREIGN KEY (`reading_id`) REFERENCES `reading` (`id`) ON DELETE CASCADE, CONSTRAINT `device_reading_device_device` FOREIGN KEY (`device_id`) REFERENCES `device` (`id`) ON DELETE CASCADE, CONSTRAINT `device_reading_bus_bus` FOREIGN KEY (`bus_id`) REFERENCES `bus` (`id`) ON DELETE CASCADE);
-- Create table `device_type`: the device types of the built-in catalogue.
CREATE TABLE `device_type` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` text NOT NULL);
-- Create unique index `device_type_name_key`: a device type name exists once.
CREATE UNIQUE INDEX `device_type_name_key` ON `device_type` (`name`);
-- Create table `miner`: the supported miner programs.
CREATE TABLE `miner` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` text NOT NULL, `updated_at` integer NOT NULL);
-- Create unique index `miner_name_key`: a miner name exists once.
CREATE UNIQUE INDEX `miner_name_key` ON `miner` (`name`);
-- Create table `miner_version`: the releases of a miner program.
CREATE TABLE `miner_version` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `version` text NOT NULL, `published_at` integer NOT NULL, `description` text NOT NULL, `download_url` text NOT NULL, `download_size` integer NOT NULL, `miner_id` integer NOT NULL, CONSTRAINT `miner_version_miner_miner` FOREIGN KEY (`miner_id`) REFERENCES `miner` (`id`) ON DELETE CASCADE);
-- Create unique index `minerversion_miner_id_version`: a version exists once per miner.
CREATE UNIQUE INDEX `minerversion_miner_id_version` ON `miner_version` (`miner_id`, `version`);
-- Create table `network_card`: the MAC addresses of a computer's network cards.
CREATE TABLE `network_card` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `created_at` integer NOT NULL, `mac_address` text NOT NULL, `computer_id` integer NOT NULL, CONSTRAINT `network_card_computer_computer` FOREIGN KEY (`computer_id`) REFERENCES `computer` (`id`) ON DELETE CASCADE);
-- Create unique index `networkcard_computer_id_mac_address`: a MAC address exists once per computer.
CREATE UNIQUE INDEX `networkcard_computer_id_mac_address` ON `network_card` (`computer_id`, `mac_address`);
-- Create table `pool`: the pool settings of a computer per coin algorithm.
CREATE TABLE `pool` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `host` text NOT NULL, `updated_at` integer NOT NULL, `port` integer NOT NULL, `ssl_port` integer NOT NULL, `wallet` text NOT NULL, `worker` text NOT NULL, `password` text NOT NULL, `computer_id` integer NOT NULL, `coin_algorithm_id` integer NOT NULL, CONSTRAINT `pool_computer_computer` FOREIGN KEY (`computer_id`) REFERENCES `computer` (`id`) ON DELETE CASCADE, CONSTRAINT `pool_coin_algorithm_coin_algorithm` FOREIGN KEY (`coin_algorithm_id`) REFERENCES `coin_algorithm` (`id`) ON DELETE CASCADE);
-- Create unique index `pool_computer_id_coin_algorithm_id_host`: a host exists once per computer and coin algorithm.
CREATE UNIQUE INDEX `pool_computer_id_coin_algorithm_id_host` ON `pool` (`computer_id`, `coin_algorithm_id`, `host`);
-- Create table `process`: miner processes with their life-cycle times and codes.
CREATE TABLE `process` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `pid` integer NULL, `created_at` integer NOT NULL, `started_at` integer NULL, `start_error_code` integer NULL, `running_at` integer NULL, `stopped_at` integer NULL, `exited_at` integer NULL, `exit_code` integer NULL, `dead_at` integer NULL, `miner_version_id` integer NOT NULL, `algorithm_combination_id` integer NOT NULL, `reading_id` integer NOT NULL, CONSTRAINT `process_miner_version_miner_version` FOREIGN KEY (`miner_version_id`) REFERENCES `miner_version` (`id`) ON DELETE CASCADE, CONSTRAINT `process_algorithm_combination_algorithm_combination` FOREIGN KEY (`algorithm_combination_id`) REFERENCES `algorithm_combination` (`id`) ON DELETE CASCADE, CONSTRAINT `process_reading_reading` FOREIGN KEY (`reading_id`) REFERENCES `reading` (`id`) ON DELETE CASCADE);
-- Create table `process_device`: the devices of a miner process.
CREATE TABLE `process_device` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `process_id` integer NOT NULL, `device_id` integer NOT NULL, CONSTRAINT `process_device_process_process` FOREIGN KEY (`process_id`) REFERENCES `process` (`id`) ON DELETE CASCADE, CONSTRAINT `process_device_device_device` FOREIGN KEY (`device_id`) REFERENCES `device` (`id`) ON DELETE CASCADE);
-- Create unique index `processdevice_process_id_device_id`: a process holds a device once.
CREATE UNIQUE INDEX `processdevice_process_id_device_id` ON `process_device` (`process_id`, `device_id`);
-- Create table `process_device_reading`: a process-device pair in one reading.
CREATE TABLE `process_device_reading` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `reading_id` integer NOT NULL, `process_device_id` integer NOT NULL, CONSTRAINT `process_device_reading_reading_reading` FOREIGN KEY (`reading_id`) REFERENCES `reading` (`id`) ON DELETE CASCADE, CONSTRAINT `process_device_reading_process_device_process_device` FOREIGN KEY (`process_device_id`) REFERENCES `process_device` (`id`) ON DELETE CASCADE);
-- Create table `process_pool`: the pools of a miner process.
CREATE TABLE `process_pool` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `process_id` integer NOT NULL, `pool_id` integer NOT NULL, CONSTRAINT `process_pool_process_process` FOREIGN KEY (`process_id`) REFERENCES `process` (`id`) ON DELETE CASCADE, CONSTRAINT `process_pool_pool_pool` FOREIGN KEY (`pool_id`) REFERENCES `pool` (`id`) ON DELETE CASCADE);
-- Create unique index `processpool_process_id_pool_id`: a process holds a pool once.
CREATE UNIQUE INDEX `processpool_process_id_pool_id` ON `process_pool` (`process_id`, `pool_id`);
-- Create table `reading`: the stored readings of a computer.
CREATE TABLE `reading` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `timestamp` integer NOT NULL, `computer_id` integer NOT NULL, CONSTRAINT `reading_computer_computer` FOREIGN KEY (`computer_id`) REFERENCES `computer` (`id`) ON DELETE CASCADE);
-- Create table `session`: login sessions of a user; the token is still required here.
CREATE TABLE `session` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `auth_token` text NOT NULL, `created_at` integer NOT NULL, `ended_at` integer NULL, `user_id` integer NOT NULL, CONSTRAINT `session_user_user` FOREIGN KEY (`user_id`) REFERENCES `user` (`id`) ON DELETE CASCADE);
-- Create table `support`: the combination implementations that run on a device family.
CREATE TABLE `support` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `algorithm_combination_implementation_id` integer NOT NULL, `device_family_id` integer NOT NULL, CONSTRAINT `support_algorithm_combination_implementation_algorithm_combination_implementation` FOREIGN KEY (`algorithm_combination_implementation_id`) REFERENCES `algorithm_combination_implementation` (`id`) ON DELETE CASCADE, CONSTRAINT `support_device_family_device_family` FOREIGN KEY (`device_family_id`) REFERENCES `device_family` (`id`) ON DELETE CASCADE);
-- Create unique index `support_algorithm_combination_implementation_id_device_family_id`: one row per implementation and device family.
CREATE UNIQUE INDEX `support_algorithm_combination_implementation_id_device_family_id` ON `support` (`algorithm_combination_implementation_id`, `device_family_id`);
-- Create table `user`: the users of the mining service.
CREATE TABLE `user` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `username` text NOT NULL, `created_at` integer NOT NULL);
-- Create unique index `user_username_key`: a user name exists once.
CREATE UNIQUE INDEX `user_username_key` ON `user` (`username`);
-- Create table `vendor`: the hardware vendors of the built-in catalogue.
CREATE TABLE `vendor` (`id` integer NOT NULL PRIMARY KEY AUTOINCREMENT, `name` text NOT NULL);
-- Create unique index `vendor_name_key`: a vendor name exists once.
CREATE UNIQUE INDEX `vendor_name_key` ON `vendor` (`name`);

-- +goose Down
-- Drop index `support_algorithm_combination_implementation_id_device_family_id`.
DROP INDEX `support_algorithm_combination_implementation_id_device_family_id`;
-- Drop table `support`; every table goes before the tables it references, so no drop trips over a foreign key.
DROP TABLE `support`;
-- Drop table `session`.
DROP TABLE `session`;
-- Drop index `processpool_process_id_pool_id`.
DROP INDEX `processpool_process_id_pool_id`;
-- Drop table `process_pool`.
DROP TABLE `process_pool`;
-- Drop table `coin_algorithm_reading`.
DROP TABLE `coin_algorithm_reading`;
-- Drop table `process_device_reading`.
DROP TABLE `process_device_reading`;
-- Drop index `processdevice_process_id_device_id`.
DROP INDEX `processdevice_process_id_device_id`;
-- Drop table `process_device`.
DROP TABLE `process_device`;
-- Drop table `process`.
DROP TABLE `process`;
-- Drop index `pool_computer_id_coin_algorithm_id_host`.
DROP INDEX `pool_computer_id_coin_algorithm_id_host`;
-- Drop table `pool`.
DROP TABLE `pool`;
-- Drop index `networkcard_computer_id_mac_address`.
DROP INDEX `networkcard_computer_id_mac_address`;
-- Drop table `network_card`.
DROP TABLE `network_card`;
-- Drop table `device_reading`.
DROP TABLE `device_reading`;
-- Drop index `devicefamily_device_type_id_vendor_id`.
DROP INDEX `devicefamily_device_type_id_vendor_id`;
-- Drop table `device_family`.
DROP TABLE `device_family`;
-- Drop table `device_configuration`.
DROP TABLE `device_configuration`;
-- Drop index `devicealgorithmcombinationminerconfiguration_device_id_algorithm_combination_id_miner_id`.
DROP INDEX `devicealgorithmcombinationminerconfiguration_device_id_algorithm_combination_id_miner_id`;
-- Drop table `device_algorithm_combination_miner_configuration`.
DROP TABLE `device_algorithm_combination_miner_configuration`;
-- Drop index `devicealgorithmcombinationconfiguration_device_id_algorithm_combination_id`.
DROP INDEX `devicealgorithmcombinationconfiguration_device_id_algorithm_combination_id`;
-- Drop table `device_algorithm_combination_configuration`.
DROP TABLE `device_algorithm_combination_configuration`;
-- Drop table `device`.
DROP TABLE `device`;
-- Drop table `reading`.
DROP TABLE `reading`;
-- Drop table `computer`.
DROP TABLE `computer`;
-- Drop table `coin_algorithm_profitability`.
DROP TABLE `coin_algorithm_profitability`;
-- Drop index `algorithmcombinationimplementation_miner_version_id_algorithm_combination_id`.
DROP INDEX `algorithmcombinationimplementation_miner_version_id_algorithm_combination_id`;
-- Drop table `algorithm_combination_implementation`.
DROP TABLE `algorithm_combination_implementation`;
-- Drop index `algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id_order`.
DROP INDEX `algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id_order`;
-- Drop index `algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id`.
DROP INDEX `algorithmcombinationelement_algorithm_combination_id_coin_algorithm_id`;
-- Drop table `algorithm_combination_element`.
DROP TABLE `algorithm_combination_element`;
-- Drop index `minerversion_miner_id_version`.
DROP INDEX `minerversion_miner_id_version`;
-- Drop table `miner_version`.
DROP TABLE `miner_version`;
-- Drop index `coinalgorithm_coin_id_algorithm_id`.
DROP INDEX `coinalgorithm_coin_id_algorithm_id`;
-- Drop table `coin_algorithm`.
DROP TABLE `coin_algorithm`;
-- Drop index `vendor_name_key`.
DROP INDEX `vendor_name_key`;
-- Drop table `vendor`.
DROP TABLE `vendor`;
-- Drop index `user_username_key`.
DROP INDEX `user_username_key`;
-- Drop table `user`.
DROP TABLE `user`;
-- Drop index `miner_name_key`.
DROP INDEX `miner_name_key`;
-- Drop table `miner`.
DROP TABLE `miner`;
-- Drop index `device_type_name_key`.
DROP INDEX `device_type_name_key`;
-- Drop table `device_type`.
DROP TABLE `device_type`;
-- Drop index `coin_name_key`.
DROP INDEX `coin_name_key`;
-- Drop table `coin`.
DROP TABLE `coin`;
-- Drop index `bus_name_key`.
DROP INDEX `bus_name_key`;
-- Drop table `bus`.
DROP TABLE `bus`;
-- Drop table `algorithm_combination`.
DROP TABLE `algorithm_combination`;
-- Drop index `algorithm_name_key`.
DROP INDEX `algorithm_name_key`;
-- Drop table `algorithm`.
DROP TABLE `algorithm`;
