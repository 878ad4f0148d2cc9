-- +goose Up
-- Create index `benchmarkreset_reading_id`: the summaries below find the newest reset before a reading.
CREATE INDEX `benchmarkreset_reading_id` ON `benchmark_reset` (`reading_id`);
-- Create index `process_dead_at` over the live processes only: the liveness check, the running processes and a device's running process look for them in every pass.
CREATE INDEX `process_dead_at` ON `process` (`dead_at`) WHERE `dead_at` IS NULL;
-- Create index `processdevice_device_id`: a device's running process (the device list, twice a second) is found through its process devices, which otherwise are all read.
CREATE INDEX `processdevice_device_id` ON `process_device` (`device_id`);
-- Create table `summary_state`: whether the summaries below hold for every row (stale 0), or must be rebuilt before they are read (stale 1).
CREATE TABLE `summary_state` (`id` integer NOT NULL PRIMARY KEY, `stale` integer NOT NULL);
-- Create table `summary_reading_span`: per reading, the lowest and highest id of its device readings and of its process-device readings; every row of the reading lies in between.
CREATE TABLE `summary_reading_span` (`reading_id` integer NOT NULL PRIMARY KEY, `device_reading_first` integer NULL, `device_reading_last` integer NULL, `process_device_reading_first` integer NULL, `process_device_reading_last` integer NULL);
-- Create table `summary_device_slot`: every bus and address at which a device has a device reading.
CREATE TABLE `summary_device_slot` (`device_id` integer NOT NULL, `bus_id` integer NOT NULL, `address` integer NOT NULL, PRIMARY KEY (`bus_id`, `address`, `device_id`)) WITHOUT ROWID;
-- Create table `summary_candidate`: every device, combination, miner version and four clock settings that a process ran with.
CREATE TABLE `summary_candidate` (`id` integer NOT NULL PRIMARY KEY, `device_id` integer NOT NULL, `algorithm_combination_id` integer NOT NULL, `miner_version_id` integer NOT NULL, `core_clock_locked` integer NULL, `core_clock_vf_offset` integer NULL, `memory_clock_locked` integer NULL, `memory_clock_vf_offset` integer NULL);
-- Create index `summarycandidate_device_id_algorithm_combination_id_miner_version_id`: candidates are looked up by these and the clock settings.
CREATE INDEX `summarycandidate_device_id_algorithm_combination_id_miner_version_id` ON `summary_candidate` (`device_id`, `algorithm_combination_id`, `miner_version_id`);
-- Create table `summary_candidate_sample`: a candidate's hash-rate samples per coin algorithm, grouped by the newest benchmark reset before their reading (its reading id, 0 before the first reset): all of them, and those taken more than a minute after their process started with the sum of their hash rates.
CREATE TABLE `summary_candidate_sample` (`candidate_id` integer NOT NULL, `since_reading_id` integer NOT NULL, `coin_algorithm_id` integer NOT NULL, `sample_count` integer NOT NULL, `settled_count` integer NOT NULL, `settled_hashrate_sum` integer NOT NULL, PRIMARY KEY (`candidate_id`, `since_reading_id`, `coin_algorithm_id`)) WITHOUT ROWID;
-- Create table `summary_candidate_process`: a candidate's processes, grouped by the newest benchmark reset before the reading they started from: how many, the longest time one was seen running, and how many ended by themselves with an error.
CREATE TABLE `summary_candidate_process` (`candidate_id` integer NOT NULL, `since_reading_id` integer NOT NULL, `process_count` integer NOT NULL, `max_duration` integer NULL, `error_count` integer NOT NULL, PRIMARY KEY (`candidate_id`, `since_reading_id`)) WITHOUT ROWID;
-- Create view `summary_process_device_candidate`: each process device with its candidate, the reset group of its process and what the process counts in its candidate's statistics.
CREATE VIEW `summary_process_device_candidate` AS SELECT `process_device`.`id` AS `process_device_id`, `process`.`id` AS `process_id`, `process`.`reading_id` AS `reading_id`, `process`.`started_at` AS `started_at`, (SELECT `summary_candidate`.`id` FROM `summary_candidate` WHERE `summary_candidate`.`device_id` = `process_device`.`device_id` AND `summary_candidate`.`algorithm_combination_id` = `process`.`algorithm_combination_id` AND `summary_candidate`.`miner_version_id` = `process`.`miner_version_id` AND `summary_candidate`.`core_clock_locked` IS `process_device`.`core_clock_locked` AND `summary_candidate`.`core_clock_vf_offset` IS `process_device`.`core_clock_vf_offset` AND `summary_candidate`.`memory_clock_locked` IS `process_device`.`memory_clock_locked` AND `summary_candidate`.`memory_clock_vf_offset` IS `process_device`.`memory_clock_vf_offset`) AS `candidate_id`, coalesce((SELECT max(`benchmark_reset`.`reading_id`) FROM `benchmark_reset` WHERE `benchmark_reset`.`reading_id` < `process`.`reading_id`), 0) AS `since_reading_id`, `process`.`running_at` - `process`.`started_at` AS `duration`, (`process`.`dead_at` IS NOT NULL AND `process`.`stopped_at` IS NULL AND (`process`.`start_error_code` IS NOT NULL OR `process`.`exit_code` IS NOT NULL)) AS `error` FROM `process_device` JOIN `process` ON `process`.`id` = `process_device`.`process_id`;
-- Create view `summary_candidate_run`: the processes of each candidate, reached from the candidate, with their reset group and duration.
CREATE VIEW `summary_candidate_run` AS SELECT `summary_candidate`.`id` AS `candidate_id`, coalesce((SELECT max(`benchmark_reset`.`reading_id`) FROM `benchmark_reset` WHERE `benchmark_reset`.`reading_id` < `process`.`reading_id`), 0) AS `since_reading_id`, `process`.`running_at` - `process`.`started_at` AS `duration`, (`process`.`dead_at` IS NOT NULL AND `process`.`stopped_at` IS NULL AND (`process`.`start_error_code` IS NOT NULL OR `process`.`exit_code` IS NOT NULL)) AS `error` FROM `summary_candidate` JOIN `process` ON `process`.`algorithm_combination_id` = `summary_candidate`.`algorithm_combination_id` AND `process`.`miner_version_id` = `summary_candidate`.`miner_version_id` JOIN `process_device` ON `process_device`.`process_id` = `process`.`id` AND `process_device`.`device_id` = `summary_candidate`.`device_id` WHERE `process_device`.`core_clock_locked` IS `summary_candidate`.`core_clock_locked` AND `process_device`.`core_clock_vf_offset` IS `summary_candidate`.`core_clock_vf_offset` AND `process_device`.`memory_clock_locked` IS `summary_candidate`.`memory_clock_locked` AND `process_device`.`memory_clock_vf_offset` IS `summary_candidate`.`memory_clock_vf_offset`;
-- Create view `summary_sample`: each hash-rate sample with its candidate, its reading, the reset group of that reading, and whether it was taken more than a minute after its process started.
CREATE VIEW `summary_sample` AS SELECT `coin_algorithm_reading`.`id` AS `id`, `coin_algorithm_reading`.`process_device_reading_id` AS `process_device_reading_id`, `summary_process_device_candidate`.`process_id` AS `process_id`, `summary_process_device_candidate`.`candidate_id` AS `candidate_id`, `process_device_reading`.`reading_id` AS `reading_id`, `reading`.`timestamp` AS `timestamp`, coalesce((SELECT max(`benchmark_reset`.`reading_id`) FROM `benchmark_reset` WHERE `benchmark_reset`.`reading_id` < `process_device_reading`.`reading_id`), 0) AS `since_reading_id`, `coin_algorithm_reading`.`coin_algorithm_id` AS `coin_algorithm_id`, `coin_algorithm_reading`.`hashrate` AS `hashrate`, coalesce(`reading`.`timestamp` > `summary_process_device_candidate`.`started_at` + 60000, 0) AS `settled` FROM `coin_algorithm_reading` JOIN `process_device_reading` ON `process_device_reading`.`id` = `coin_algorithm_reading`.`process_device_reading_id` JOIN `summary_process_device_candidate` ON `summary_process_device_candidate`.`process_device_id` = `process_device_reading`.`process_device_id` JOIN `reading` ON `reading`.`id` = `process_device_reading`.`reading_id`;
-- Create trigger `summary_device_reading_insert`: a device reading widens its reading's span and adds its slot.
-- +goose StatementBegin
CREATE TRIGGER `summary_device_reading_insert` AFTER INSERT ON `device_reading` BEGIN
  INSERT INTO `summary_reading_span` (`reading_id`, `device_reading_first`, `device_reading_last`) VALUES (NEW.`reading_id`, NEW.`id`, NEW.`id`)
    ON CONFLICT (`reading_id`) DO UPDATE SET `device_reading_first` = coalesce(min(`device_reading_first`, excluded.`device_reading_first`), excluded.`device_reading_first`), `device_reading_last` = coalesce(max(`device_reading_last`, excluded.`device_reading_last`), excluded.`device_reading_last`);
  INSERT INTO `summary_device_slot` (`device_id`, `bus_id`, `address`) VALUES (NEW.`device_id`, NEW.`bus_id`, NEW.`address`) ON CONFLICT DO NOTHING;
END;
-- +goose StatementEnd
-- Create trigger `summary_device_reading_update`: a device reading moved to another reading or slot leaves spans and slots that no longer hold.
-- +goose StatementBegin
CREATE TRIGGER `summary_device_reading_update` AFTER UPDATE OF `id`, `reading_id`, `device_id`, `bus_id`, `address` ON `device_reading`
  WHEN OLD.`id` IS NOT NEW.`id` OR OLD.`reading_id` IS NOT NEW.`reading_id` OR OLD.`device_id` IS NOT NEW.`device_id` OR OLD.`bus_id` IS NOT NEW.`bus_id` OR OLD.`address` IS NOT NEW.`address` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_process_device_reading_insert`: a process-device reading widens its reading's span.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_device_reading_insert` AFTER INSERT ON `process_device_reading` BEGIN
  INSERT INTO `summary_reading_span` (`reading_id`, `process_device_reading_first`, `process_device_reading_last`) VALUES (NEW.`reading_id`, NEW.`id`, NEW.`id`)
    ON CONFLICT (`reading_id`) DO UPDATE SET `process_device_reading_first` = coalesce(min(`process_device_reading_first`, excluded.`process_device_reading_first`), excluded.`process_device_reading_first`), `process_device_reading_last` = coalesce(max(`process_device_reading_last`, excluded.`process_device_reading_last`), excluded.`process_device_reading_last`);
END;
-- +goose StatementEnd
-- Create trigger `summary_process_device_reading_update`: a process-device reading moved to another reading or process device takes its samples elsewhere.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_device_reading_update` AFTER UPDATE OF `id`, `reading_id`, `process_device_id` ON `process_device_reading`
  WHEN OLD.`id` IS NOT NEW.`id` OR OLD.`reading_id` IS NOT NEW.`reading_id` OR OLD.`process_device_id` IS NOT NEW.`process_device_id` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_process_device_insert`: a process device makes its candidate known and counts its process.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_device_insert` AFTER INSERT ON `process_device` BEGIN
  INSERT INTO `summary_candidate` (`device_id`, `algorithm_combination_id`, `miner_version_id`, `core_clock_locked`, `core_clock_vf_offset`, `memory_clock_locked`, `memory_clock_vf_offset`)
    SELECT NEW.`device_id`, `process`.`algorithm_combination_id`, `process`.`miner_version_id`, NEW.`core_clock_locked`, NEW.`core_clock_vf_offset`, NEW.`memory_clock_locked`, NEW.`memory_clock_vf_offset` FROM `process`
    WHERE `process`.`id` = NEW.`process_id` AND NOT EXISTS (SELECT 1 FROM `summary_candidate` WHERE `summary_candidate`.`device_id` = NEW.`device_id` AND `summary_candidate`.`algorithm_combination_id` = `process`.`algorithm_combination_id` AND `summary_candidate`.`miner_version_id` = `process`.`miner_version_id` AND `summary_candidate`.`core_clock_locked` IS NEW.`core_clock_locked` AND `summary_candidate`.`core_clock_vf_offset` IS NEW.`core_clock_vf_offset` AND `summary_candidate`.`memory_clock_locked` IS NEW.`memory_clock_locked` AND `summary_candidate`.`memory_clock_vf_offset` IS NEW.`memory_clock_vf_offset`);
  INSERT INTO `summary_candidate_process` (`candidate_id`, `since_reading_id`, `process_count`, `max_duration`, `error_count`)
    SELECT `candidate_id`, `since_reading_id`, 1, `duration`, `error` FROM `summary_process_device_candidate` WHERE `process_device_id` = NEW.`id` AND `candidate_id` IS NOT NULL
    ON CONFLICT (`candidate_id`, `since_reading_id`) DO UPDATE SET `process_count` = `process_count` + 1, `max_duration` = coalesce(max(`max_duration`, excluded.`max_duration`), `max_duration`, excluded.`max_duration`), `error_count` = `error_count` + excluded.`error_count`;
END;
-- +goose StatementEnd
-- Create trigger `summary_process_device_update`: a process device that changes its process, device or clock settings moves its process and samples elsewhere.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_device_update` AFTER UPDATE OF `id`, `process_id`, `device_id`, `core_clock_locked`, `core_clock_vf_offset`, `memory_clock_locked`, `memory_clock_vf_offset` ON `process_device`
  WHEN OLD.`id` IS NOT NEW.`id` OR OLD.`process_id` IS NOT NEW.`process_id` OR OLD.`device_id` IS NOT NEW.`device_id` OR OLD.`core_clock_locked` IS NOT NEW.`core_clock_locked` OR OLD.`core_clock_vf_offset` IS NOT NEW.`core_clock_vf_offset` OR OLD.`memory_clock_locked` IS NOT NEW.`memory_clock_locked` OR OLD.`memory_clock_vf_offset` IS NOT NEW.`memory_clock_vf_offset` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_coin_algorithm_reading_insert`: a hash-rate sample counts for its candidate.
-- +goose StatementBegin
CREATE TRIGGER `summary_coin_algorithm_reading_insert` AFTER INSERT ON `coin_algorithm_reading` BEGIN
  INSERT INTO `summary_candidate_sample` (`candidate_id`, `since_reading_id`, `coin_algorithm_id`, `sample_count`, `settled_count`, `settled_hashrate_sum`)
    SELECT `candidate_id`, `since_reading_id`, `coin_algorithm_id`, 1, `settled`, CASE WHEN `settled` THEN `hashrate` ELSE 0 END FROM `summary_sample` WHERE `id` = NEW.`id` AND `candidate_id` IS NOT NULL
    ON CONFLICT (`candidate_id`, `since_reading_id`, `coin_algorithm_id`) DO UPDATE SET `sample_count` = `sample_count` + 1, `settled_count` = `settled_count` + excluded.`settled_count`, `settled_hashrate_sum` = `settled_hashrate_sum` + excluded.`settled_hashrate_sum`;
END;
-- +goose StatementEnd
-- Create trigger `summary_coin_algorithm_reading_update`: a changed hash-rate sample counts elsewhere.
-- +goose StatementBegin
CREATE TRIGGER `summary_coin_algorithm_reading_update` AFTER UPDATE OF `process_device_reading_id`, `coin_algorithm_id`, `hashrate` ON `coin_algorithm_reading`
  WHEN OLD.`process_device_reading_id` IS NOT NEW.`process_device_reading_id` OR OLD.`coin_algorithm_id` IS NOT NEW.`coin_algorithm_id` OR OLD.`hashrate` IS NOT NEW.`hashrate` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_process_started`: a process's start time decides which of its samples were taken past its first minute.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_started` AFTER UPDATE OF `started_at` ON `process` WHEN OLD.`started_at` IS NOT NEW.`started_at` BEGIN
  UPDATE `summary_candidate_sample` SET `settled_count` = `settled_count` + `change`.`settled`, `settled_hashrate_sum` = `settled_hashrate_sum` + `change`.`hashrate`
    FROM (SELECT `candidate_id`, `since_reading_id`, `coin_algorithm_id`, sum(`settled`) - sum(coalesce(`timestamp` > OLD.`started_at` + 60000, 0)) AS `settled`, sum(CASE WHEN `settled` THEN `hashrate` ELSE 0 END) - sum(CASE WHEN `timestamp` > OLD.`started_at` + 60000 THEN `hashrate` ELSE 0 END) AS `hashrate`
      FROM `summary_sample` WHERE `process_id` = NEW.`id` AND `candidate_id` IS NOT NULL GROUP BY `candidate_id`, `since_reading_id`, `coin_algorithm_id`) AS `change`
    WHERE `summary_candidate_sample`.`candidate_id` = `change`.`candidate_id` AND `summary_candidate_sample`.`since_reading_id` = `change`.`since_reading_id` AND `summary_candidate_sample`.`coin_algorithm_id` = `change`.`coin_algorithm_id`;
END;
-- +goose StatementEnd
-- Create trigger `summary_process_update`: a process's running time and end change its longest run and its error count.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_update` AFTER UPDATE OF `started_at`, `running_at`, `stopped_at`, `dead_at`, `start_error_code`, `exit_code` ON `process`
  WHEN (OLD.`running_at` - OLD.`started_at`) IS NOT (NEW.`running_at` - NEW.`started_at`) OR (OLD.`dead_at` IS NOT NULL AND OLD.`stopped_at` IS NULL AND (OLD.`start_error_code` IS NOT NULL OR OLD.`exit_code` IS NOT NULL)) IS NOT (NEW.`dead_at` IS NOT NULL AND NEW.`stopped_at` IS NULL AND (NEW.`start_error_code` IS NOT NULL OR NEW.`exit_code` IS NOT NULL)) BEGIN
  UPDATE `summary_candidate_process` SET
    `error_count` = `error_count` + (NEW.`dead_at` IS NOT NULL AND NEW.`stopped_at` IS NULL AND (NEW.`start_error_code` IS NOT NULL OR NEW.`exit_code` IS NOT NULL)) - (OLD.`dead_at` IS NOT NULL AND OLD.`stopped_at` IS NULL AND (OLD.`start_error_code` IS NOT NULL OR OLD.`exit_code` IS NOT NULL)),
    `max_duration` = CASE
      WHEN NEW.`running_at` - NEW.`started_at` >= `max_duration` OR (`max_duration` IS NULL AND NEW.`running_at` - NEW.`started_at` IS NOT NULL) THEN NEW.`running_at` - NEW.`started_at`
      WHEN OLD.`running_at` - OLD.`started_at` = `max_duration` THEN (SELECT max(`summary_candidate_run`.`duration`) FROM `summary_candidate_run` WHERE `summary_candidate_run`.`candidate_id` = `summary_candidate_process`.`candidate_id` AND `summary_candidate_run`.`since_reading_id` = `summary_candidate_process`.`since_reading_id`)
      ELSE `max_duration` END
    FROM (SELECT `candidate_id`, `since_reading_id` FROM `summary_process_device_candidate` WHERE `process_id` = NEW.`id` AND `candidate_id` IS NOT NULL) AS `owner`
    WHERE `summary_candidate_process`.`candidate_id` = `owner`.`candidate_id` AND `summary_candidate_process`.`since_reading_id` = `owner`.`since_reading_id`;
END;
-- +goose StatementEnd
-- Create trigger `summary_process_moved`: a process that changes its combination, miner version or start reading moves its statistics elsewhere.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_moved` AFTER UPDATE OF `id`, `algorithm_combination_id`, `miner_version_id`, `reading_id` ON `process`
  WHEN OLD.`id` IS NOT NEW.`id` OR OLD.`algorithm_combination_id` IS NOT NEW.`algorithm_combination_id` OR OLD.`miner_version_id` IS NOT NEW.`miner_version_id` OR OLD.`reading_id` IS NOT NEW.`reading_id` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_reading_update`: a reading that changes its time or id changes which samples were past their first minute.
-- +goose StatementBegin
CREATE TRIGGER `summary_reading_update` AFTER UPDATE OF `id`, `timestamp` ON `reading` WHEN OLD.`id` IS NOT NEW.`id` OR OLD.`timestamp` IS NOT NEW.`timestamp` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_benchmark_reset_insert`: a reset that names a reading older than the newest regroups what was stored after that reading.
-- +goose StatementBegin
CREATE TRIGGER `summary_benchmark_reset_insert` AFTER INSERT ON `benchmark_reset`
  WHEN EXISTS (SELECT 1 FROM `reading` WHERE `reading`.`id` > NEW.`reading_id`) AND coalesce((SELECT max(`benchmark_reset`.`reading_id`) FROM `benchmark_reset` WHERE `benchmark_reset`.`reading_id` <= NEW.`reading_id` AND `benchmark_reset`.`id` <> NEW.`id`), 0) < NEW.`reading_id` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_benchmark_reset_update`: a reset that names another reading regroups everything after both.
-- +goose StatementBegin
CREATE TRIGGER `summary_benchmark_reset_update` AFTER UPDATE OF `reading_id` ON `benchmark_reset` WHEN OLD.`reading_id` IS NOT NEW.`reading_id` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_reading_delete`: the summaries cannot tell what a deleted row counted for.
-- +goose StatementBegin
CREATE TRIGGER `summary_reading_delete` AFTER DELETE ON `reading` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_device_reading_delete`: the summaries cannot tell what a deleted row counted for.
-- +goose StatementBegin
CREATE TRIGGER `summary_device_reading_delete` AFTER DELETE ON `device_reading` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_process_delete`: the summaries cannot tell what a deleted row counted for.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_delete` AFTER DELETE ON `process` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_process_device_delete`: the summaries cannot tell what a deleted row counted for.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_device_delete` AFTER DELETE ON `process_device` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_process_device_reading_delete`: the summaries cannot tell what a deleted row counted for.
-- +goose StatementBegin
CREATE TRIGGER `summary_process_device_reading_delete` AFTER DELETE ON `process_device_reading` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_coin_algorithm_reading_delete`: the summaries cannot tell what a deleted row counted for.
-- +goose StatementBegin
CREATE TRIGGER `summary_coin_algorithm_reading_delete` AFTER DELETE ON `coin_algorithm_reading` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_benchmark_reset_delete`: the summaries cannot tell what a deleted row counted for.
-- +goose StatementBegin
CREATE TRIGGER `summary_benchmark_reset_delete` AFTER DELETE ON `benchmark_reset` BEGIN
  UPDATE `summary_state` SET `stale` = 1;
END;
-- +goose StatementEnd
-- Create trigger `summary_rebuild`: clearing the stale mark rebuilds every summary from the stored rows.
-- +goose StatementBegin
CREATE TRIGGER `summary_rebuild` AFTER UPDATE OF `stale` ON `summary_state` WHEN OLD.`stale` <> 0 AND NEW.`stale` = 0 BEGIN
  DELETE FROM `summary_candidate_sample`;
  DELETE FROM `summary_candidate_process`;
  DELETE FROM `summary_candidate`;
  DELETE FROM `summary_device_slot`;
  DELETE FROM `summary_reading_span`;
  INSERT INTO `summary_reading_span` (`reading_id`, `device_reading_first`, `device_reading_last`)
    SELECT `reading_id`, min(`id`), max(`id`) FROM `device_reading` GROUP BY `reading_id`;
  INSERT INTO `summary_reading_span` (`reading_id`, `process_device_reading_first`, `process_device_reading_last`)
    SELECT `reading_id`, min(`id`), max(`id`) FROM `process_device_reading` WHERE true GROUP BY `reading_id`
    ON CONFLICT (`reading_id`) DO UPDATE SET `process_device_reading_first` = excluded.`process_device_reading_first`, `process_device_reading_last` = excluded.`process_device_reading_last`;
  INSERT INTO `summary_device_slot` (`device_id`, `bus_id`, `address`) SELECT DISTINCT `device_id`, `bus_id`, `address` FROM `device_reading`;
  INSERT INTO `summary_candidate` (`device_id`, `algorithm_combination_id`, `miner_version_id`, `core_clock_locked`, `core_clock_vf_offset`, `memory_clock_locked`, `memory_clock_vf_offset`)
    SELECT DISTINCT `process_device`.`device_id`, `process`.`algorithm_combination_id`, `process`.`miner_version_id`, `process_device`.`core_clock_locked`, `process_device`.`core_clock_vf_offset`, `process_device`.`memory_clock_locked`, `process_device`.`memory_clock_vf_offset`
    FROM `process_device` JOIN `process` ON `process`.`id` = `process_device`.`process_id`;
  INSERT INTO `summary_candidate_process` (`candidate_id`, `since_reading_id`, `process_count`, `max_duration`, `error_count`)
    SELECT `candidate_id`, `since_reading_id`, count(*), max(`duration`), sum(`error`) FROM `summary_candidate_run` GROUP BY `candidate_id`, `since_reading_id`;
  INSERT INTO `summary_candidate_sample` (`candidate_id`, `since_reading_id`, `coin_algorithm_id`, `sample_count`, `settled_count`, `settled_hashrate_sum`)
    SELECT `candidate_id`, `since_reading_id`, `coin_algorithm_id`, count(*), sum(`settled`), sum(CASE WHEN `settled` THEN `hashrate` ELSE 0 END) FROM `summary_sample` WHERE `candidate_id` IS NOT NULL GROUP BY `candidate_id`, `since_reading_id`, `coin_algorithm_id`;
END;
-- +goose StatementEnd
-- Create the one row of `summary_state`, stale until built.
INSERT INTO `summary_state` (`id`, `stale`) VALUES (1, 1);
-- Build the summaries from the rows stored so far.
UPDATE `summary_state` SET `stale` = 0;

-- +goose Down
-- Drop trigger `summary_rebuild`.
DROP TRIGGER `summary_rebuild`;
-- Drop trigger `summary_benchmark_reset_delete`.
DROP TRIGGER `summary_benchmark_reset_delete`;
-- Drop trigger `summary_coin_algorithm_reading_delete`.
DROP TRIGGER `summary_coin_algorithm_reading_delete`;
-- Drop trigger `summary_process_device_reading_delete`.
DROP TRIGGER `summary_process_device_reading_delete`;
-- Drop trigger `summary_process_device_delete`.
DROP TRIGGER `summary_process_device_delete`;
-- Drop trigger `summary_process_delete`.
DROP TRIGGER `summary_process_delete`;
-- Drop trigger `summary_device_reading_delete`.
DROP TRIGGER `summary_device_reading_delete`;
-- Drop trigger `summary_reading_delete`.
DROP TRIGGER `summary_reading_delete`;
-- Drop trigger `summary_benchmark_reset_update`.
DROP TRIGGER `summary_benchmark_reset_update`;
-- Drop trigger `summary_benchmark_reset_insert`.
DROP TRIGGER `summary_benchmark_reset_insert`;
-- Drop trigger `summary_reading_update`.
DROP TRIGGER `summary_reading_update`;
-- Drop trigger `summary_process_moved`.
DROP TRIGGER `summary_process_moved`;
-- Drop trigger `summary_process_update`.
DROP TRIGGER `summary_process_update`;
-- Drop trigger `summary_process_started`.
DROP TRIGGER `summary_process_started`;
-- Drop trigger `summary_coin_algorithm_reading_update`.
DROP TRIGGER `summary_coin_algorithm_reading_update`;
-- Drop trigger `summary_coin_algorithm_reading_insert`.
DROP TRIGGER `summary_coin_algorithm_reading_insert`;
-- Drop trigger `summary_process_device_update`.
DROP TRIGGER `summary_process_device_update`;
-- Drop trigger `summary_process_device_insert`.
DROP TRIGGER `summary_process_device_insert`;
-- Drop trigger `summary_process_device_reading_update`.
DROP TRIGGER `summary_process_device_reading_update`;
-- Drop trigger `summary_process_device_reading_insert`.
DROP TRIGGER `summary_process_device_reading_insert`;
-- Drop trigger `summary_device_reading_update`.
DROP TRIGGER `summary_device_reading_update`;
-- Drop trigger `summary_device_reading_insert`.
DROP TRIGGER `summary_device_reading_insert`;
-- Drop view `summary_sample`.
DROP VIEW `summary_sample`;
-- Drop view `summary_candidate_run`.
DROP VIEW `summary_candidate_run`;
-- Drop view `summary_process_device_candidate`.
DROP VIEW `summary_process_device_candidate`;
-- Drop table `summary_candidate_process`.
DROP TABLE `summary_candidate_process`;
-- Drop table `summary_candidate_sample`.
DROP TABLE `summary_candidate_sample`;
-- Drop table `summary_candidate`.
DROP TABLE `summary_candidate`;
-- Drop table `summary_device_slot`.
DROP TABLE `summary_device_slot`;
-- Drop table `summary_reading_span`.
DROP TABLE `summary_reading_span`;
-- Drop table `summary_state`.
DROP TABLE `summary_state`;
-- Drop index `processdevice_device_id`.
DROP INDEX `processdevice_device_id`;
-- Drop index `process_dead_at`.
DROP INDEX `process_dead_at`;
-- Drop index `benchmarkreset_reading_id`.
DROP INDEX `benchmarkreset_reading_id`;
