-- Queries on a store that vek upload --into / vek collect --into filled.
-- They run on SQLite (sqlite3 site.db < samples/records.sql) and, where
-- marked, on PostgreSQL (psql -f).

-- Records per terminal and data file.
SELECT port, drop_id, data_file, count(*) AS records, max(collected) AS last_collected
FROM collected_records
GROUP BY port, drop_id, data_file
ORDER BY port, data_file;

-- The latest collections, with what they brought.
SELECT c.id, t.port, c.data_file, c.file_name, c.finished, c.first_record, c.record_count, c.collector
FROM collections c JOIN terminals t ON t.id = c.terminal_id
ORDER BY c.id DESC
LIMIT 20;

-- Deletes still due (a collector stopped between its commit and the
-- terminal's delete; the next run with --delete-after settles them).
SELECT t.port, d.data_file, d.records, d.noted
FROM deletes d JOIN terminals t ON t.id = d.terminal_id
WHERE d.state = 'due';

-- SQLite: the second field of every record of data file 0 as text.
SELECT port, record_no, json_extract(fields, '$[1]') AS second_field
FROM collected_records WHERE data_file = 0 ORDER BY collection_id, record_no;

-- PostgreSQL instead (arrays count from 1; convert_to gives the bytes):
-- SELECT port, record_no, fields[2] AS second_field, convert_to(fields[2], 'LATIN1') AS bytes
-- FROM collected_records WHERE data_file = 0 ORDER BY collection_id, record_no;

-- vek collect --queue: who holds or last collected each port, and when.
SELECT port, owner, lease_until, last_collector, last_result, last_finished
FROM queue_ports ORDER BY port;
