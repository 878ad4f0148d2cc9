-- +goose Up
-- Create table `summary_change`: per candidate, the newest change of its summaries, numbered in the order of the changes; a reader that keeps the summaries in memory rereads only the candidates changed since the number it last saw.
CREATE TABLE `summary_change` (`candidate_id` integer NOT NULL PRIMARY KEY, `seq` integer NOT NULL);
-- Create index `summarychange_seq`: the candidates changed since a number, and the newest number.
CREATE INDEX `summarychange_seq` ON `summary_change` (`seq`);
-- Create trigger `summary_candidate_sample_insert`: new samples change their candidate.
-- +goose StatementBegin
CREATE TRIGGER `summary_candidate_sample_insert` AFTER INSERT ON `summary_candidate_sample` BEGIN
  INSERT INTO `summary_change` (`candidate_id`, `seq`) VALUES (NEW.`candidate_id`, (SELECT coalesce(max(`seq`), 0) + 1 FROM `summary_change`))
    ON CONFLICT (`candidate_id`) DO UPDATE SET `seq` = excluded.`seq`;
END;
-- +goose StatementEnd
-- Create trigger `summary_candidate_sample_moved`: samples moved to another candidate change the one they left.
-- +goose StatementBegin
CREATE TRIGGER `summary_candidate_sample_moved` AFTER UPDATE OF `candidate_id` ON `summary_candidate_sample` WHEN OLD.`candidate_id` IS NOT NEW.`candidate_id` BEGIN
  INSERT INTO `summary_change` (`candidate_id`, `seq`) VALUES (OLD.`candidate_id`, (SELECT coalesce(max(`seq`), 0) + 1 FROM `summary_change`))
    ON CONFLICT (`candidate_id`) DO UPDATE SET `seq` = excluded.`seq`;
END;
-- +goose StatementEnd
-- Create trigger `summary_candidate_sample_update`: changed samples change their candidate.
-- +goose StatementBegin
CREATE TRIGGER `summary_candidate_sample_update` AFTER UPDATE ON `summary_candidate_sample` BEGIN
  INSERT INTO `summary_change` (`candidate_id`, `seq`) VALUES (NEW.`candidate_id`, (SELECT coalesce(max(`seq`), 0) + 1 FROM `summary_change`))
    ON CONFLICT (`candidate_id`) DO UPDATE SET `seq` = excluded.`seq`;
END;
-- +goose StatementEnd
-- Create trigger `summary_candidate_sample_delete`: removed samples change their candidate.
-- +goose StatementBegin
CREATE TRIGGER `summary_candidate_sample_delete` AFTER DELETE ON `summary_candidate_sample` BEGIN
  INSERT INTO `summary_change` (`candidate_id`, `seq`) VALUES (OLD.`candidate_id`, (SELECT coalesce(max(`seq`), 0) + 1 FROM `summary_change`))
    ON CONFLICT (`candidate_id`) DO UPDATE SET `seq` = excluded.`seq`;
END;
-- +goose StatementEnd
-- Create trigger `summary_candidate_process_insert`: a new process group changes its candidate.
-- +goose StatementBegin
CREATE TRIGGER `summary_candidate_process_insert` AFTER INSERT ON `summary_candidate_process` BEGIN
  INSERT INTO `summary_change` (`candidate_id`, `seq`) VALUES (NEW.`candidate_id`, (SELECT coalesce(max(`seq`), 0) + 1 FROM `summary_change`))
    ON CONFLICT (`candidate_id`) DO UPDATE SET `seq` = excluded.`seq`;
END;
-- +goose StatementEnd
-- Create trigger `summary_candidate_process_moved`: a process group moved to another candidate changes the one it left.
-- +goose StatementBegin
CREATE TRIGGER `summary_candidate_process_moved` AFTER UPDATE OF `candidate_id` ON `summary_candidate_process` WHEN OLD.`candidate_id` IS NOT NEW.`candidate_id` BEGIN
  INSERT INTO `summary_change` (`candidate_id`, `seq`) VALUES (OLD.`candidate_id`, (SELECT coalesce(max(`seq`), 0) + 1 FROM `summary_change`))
    ON CONFLICT (`candidate_id`) DO UPDATE SET `seq` = excluded.`seq`;
END;
-- +goose StatementEnd
-- Create trigger `summary_candidate_process_update`: a changed process group changes its candidate.
-- +goose StatementBegin
CREATE TRIGGER `summary_candidate_process_update` AFTER UPDATE ON `summary_candidate_process` BEGIN
  INSERT INTO `summary_change` (`candidate_id`, `seq`) VALUES (NEW.`candidate_id`, (SELECT coalesce(max(`seq`), 0) + 1 FROM `summary_change`))
    ON CONFLICT (`candidate_id`) DO UPDATE SET `seq` = excluded.`seq`;
END;
-- +goose StatementEnd
-- Create trigger `summary_candidate_process_delete`: a removed process group changes its candidate.
-- +goose StatementBegin
CREATE TRIGGER `summary_candidate_process_delete` AFTER DELETE ON `summary_candidate_process` BEGIN
  INSERT INTO `summary_change` (`candidate_id`, `seq`) VALUES (OLD.`candidate_id`, (SELECT coalesce(max(`seq`), 0) + 1 FROM `summary_change`))
    ON CONFLICT (`candidate_id`) DO UPDATE SET `seq` = excluded.`seq`;
END;
-- +goose StatementEnd
-- Create trigger `summary_candidate_delete`: a candidate removed, as a rebuild removes them all, may come back under its id with other settings.
-- +goose StatementBegin
CREATE TRIGGER `summary_candidate_delete` AFTER DELETE ON `summary_candidate` BEGIN
  INSERT INTO `summary_change` (`candidate_id`, `seq`) VALUES (OLD.`id`, (SELECT coalesce(max(`seq`), 0) + 1 FROM `summary_change`))
    ON CONFLICT (`candidate_id`) DO UPDATE SET `seq` = excluded.`seq`;
END;
-- +goose StatementEnd

-- +goose Down
-- Drop trigger `summary_candidate_delete`.
DROP TRIGGER `summary_candidate_delete`;
-- Drop trigger `summary_candidate_process_delete`.
DROP TRIGGER `summary_candidate_process_delete`;
-- Drop trigger `summary_candidate_process_update`.
DROP TRIGGER `summary_candidate_process_update`;
-- Drop trigger `summary_candidate_process_moved`.
DROP TRIGGER `summary_candidate_process_moved`;
-- Drop trigger `summary_candidate_process_insert`.
DROP TRIGGER `summary_candidate_process_insert`;
-- Drop trigger `summary_candidate_sample_delete`.
DROP TRIGGER `summary_candidate_sample_delete`;
-- Drop trigger `summary_candidate_sample_update`.
DROP TRIGGER `summary_candidate_sample_update`;
-- Drop trigger `summary_candidate_sample_moved`.
DROP TRIGGER `summary_candidate_sample_moved`;
-- Drop trigger `summary_candidate_sample_insert`.
DROP TRIGGER `summary_candidate_sample_insert`;
-- Drop index `summarychange_seq`.
DROP INDEX `summarychange_seq`;
-- Drop table `summary_change`.
DROP TABLE `summary_change`;
