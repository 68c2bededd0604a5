-- Brenmoralix's record store on a PostgreSQL server (13 or later).
--
-- The server's administrator runs this file, as the role that is to own the tables, once and again
-- after each upgrade of Brenmoralix. An install carries it in the bundle:
--
--     psql -q -v ON_ERROR_STOP=1 -d brenmoralix \
--         -f /opt/brenmoralix/Brenmoralix.app/Contents/Resources/postgres-schema.sql
--
-- It makes what is missing and brings what is there to the current version; the records stay as
-- they are. The application never runs it (it refuses to sync as the tables' owner); the program
-- is built with its text (platform::cloud::installPostgresSchema, which the tests' servers use), so
-- the two never differ. Each user then gets a login role of their own in the group brx_users; row
-- security keeps each role to its own rows.

BEGIN;
SET LOCAL client_min_messages = warning;
-- Two installs of one database take turns.
DO $$ BEGIN PERFORM pg_advisory_xact_lock(7093864714415073381); END $$;

CREATE TABLE IF NOT EXISTS brx_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS brx_counters (owner TEXT PRIMARY KEY, seq BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS brx_zones (owner TEXT NOT NULL, name TEXT NOT NULL, PRIMARY KEY (owner, name));
CREATE TABLE IF NOT EXISTS brx_records (owner TEXT NOT NULL, zone TEXT NOT NULL, name TEXT NOT NULL,
    type TEXT NOT NULL, fields TEXT, sealed TEXT, seq BIGINT NOT NULL, size BIGINT NOT NULL,
    deleted INTEGER NOT NULL DEFAULT 0, origin TEXT NOT NULL, PRIMARY KEY (owner, zone, name));
CREATE INDEX IF NOT EXISTS brx_records_feed ON brx_records (owner, zone, seq);
-- The account's feed across its zones serves the SQLite store's watch, never a server's statement,
-- and every save paid for keeping it.
DROP INDEX IF EXISTS brx_records_recent;
CREATE TABLE IF NOT EXISTS brx_subscriptions (owner TEXT NOT NULL, id TEXT NOT NULL, kind INTEGER NOT NULL,
    PRIMARY KEY (owner, id));

-- The bytes a record holds on the server: what the quotas count. A record's size is these bytes and
-- nothing a client may declare: a live record's size must equal them and a deleted one holds
-- nothing. The check is not run over the rows already stored (an install before it may hold other
-- sizes), which is why the quotas count the stored bytes themselves rather than the sizes; each write
-- from now on meets it.
CREATE OR REPLACE FUNCTION brx_record_bytes(p_name text, p_fields text, p_sealed text) RETURNS bigint
LANGUAGE sql IMMUTABLE PARALLEL SAFE AS $fn$
    SELECT octet_length(p_name)::bigint + COALESCE(octet_length(p_fields), 0) + COALESCE(octet_length(p_sealed), 0)
$fn$;
ALTER TABLE brx_records DROP CONSTRAINT IF EXISTS brx_records_size_is_stored_bytes;
ALTER TABLE brx_records ADD CONSTRAINT brx_records_size_is_stored_bytes CHECK (CASE WHEN deleted = 0
    THEN size = brx_record_bytes(name, fields, sealed) ELSE size = 0 AND fields IS NULL AND sealed IS NULL END) NOT VALID;

-- The server's own settings, written by the owner alone and read by every user's saves:
--     quota_bytes   the most one account may store (the bytes of all its live records); none when absent
--                   or 0. A client's own quota may only lower it.
CREATE TABLE IF NOT EXISTS brx_server_settings (key TEXT PRIMARY KEY, value BIGINT NOT NULL CHECK (value >= 0));

DO $$ BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'brx_users') THEN
        CREATE ROLE brx_users NOLOGIN;
    END IF;
END $$;

INSERT INTO brx_meta (key, value) VALUES ('store_id', gen_random_uuid()::text) ON CONFLICT (key) DO NOTHING;
GRANT SELECT ON brx_meta TO brx_users;
REVOKE INSERT, UPDATE, DELETE, TRUNCATE ON brx_server_settings FROM brx_users;
GRANT SELECT ON brx_server_settings TO brx_users;

-- Row security, forced so that it holds for the tables' owner too: a role reads and writes only the
-- rows it owns.
DO $$
DECLARE
    t text;
BEGIN
    FOREACH t IN ARRAY ARRAY['brx_counters', 'brx_zones', 'brx_records', 'brx_subscriptions'] LOOP
        EXECUTE format('ALTER TABLE %I ENABLE ROW LEVEL SECURITY', t);
        EXECUTE format('ALTER TABLE %I FORCE ROW LEVEL SECURITY', t);
        EXECUTE format('DROP POLICY IF EXISTS brx_own_rows ON %I', t);
        EXECUTE format('CREATE POLICY brx_own_rows ON %I USING (owner = current_user) '
                       'WITH CHECK (owner = current_user)', t);
        EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON %I TO brx_users', t);
    END LOOP;
END $$;

-- A save of one record as one statement, so it costs one round trip to the server instead of one
-- per step: it takes the account's counter row first (writers of one account run one after
-- another, as in a write transaction), checks the zone and, when asked, that the server's copy is
-- the one the caller read, writes the record, checks the client's quota and tells listeners. Each
-- refusal raises the store's code and undoes the whole save. It runs with the caller's rights, so
-- row security still holds.
CREATE OR REPLACE FUNCTION brx_save_record(p_owner text, p_zone text, p_zone_must_exist boolean, p_name text,
    p_type text, p_fields text, p_sealed text, p_size bigint, p_expected_tag text, p_only_if_unchanged boolean,
    p_origin text, p_quota bigint, p_channel text)
RETURNS bigint LANGUAGE plpgsql AS $fn$
DECLARE
    v_seq bigint;
    v_used bigint;
BEGIN
    INSERT INTO brx_counters (owner, seq) VALUES (p_owner, 1)
        ON CONFLICT (owner) DO UPDATE SET seq = brx_counters.seq + 1 RETURNING seq INTO v_seq;
    IF p_zone_must_exist AND NOT EXISTS (SELECT 1 FROM brx_zones WHERE owner = p_owner AND name = p_zone) THEN
        RAISE EXCEPTION USING ERRCODE = 'BX026', MESSAGE = format('Zone "%s" does not exist', p_zone);
    END IF;
    -- A live copy on the server is replaced only when the caller read that copy (or does not ask).
    INSERT INTO brx_records (owner, zone, name, type, fields, sealed, seq, size, deleted, origin)
        VALUES (p_owner, p_zone, p_name, p_type, p_fields, p_sealed, v_seq, p_size, 0, p_origin)
        ON CONFLICT (owner, zone, name) DO UPDATE SET type = excluded.type, fields = excluded.fields,
            sealed = excluded.sealed, seq = excluded.seq, size = excluded.size, deleted = 0, origin = excluded.origin
        WHERE NOT p_only_if_unchanged OR brx_records.deleted <> 0 OR brx_records.seq::text = p_expected_tag;
    IF NOT FOUND THEN
        RAISE EXCEPTION USING ERRCODE = 'BX014',
            MESSAGE = format('Record "%s" changed on the server since it was read', p_name);
    END IF;
    IF p_quota > 0 THEN
        SELECT COALESCE(SUM(brx_record_bytes(name, fields, sealed)), 0) INTO v_used FROM brx_records
            WHERE owner = p_owner AND deleted = 0;
        IF v_used > p_quota THEN
            RAISE EXCEPTION USING ERRCODE = 'BX025', MESSAGE = 'The account''s storage quota is full';
        END IF;
    END IF;
    -- The notice names nobody: it carries the change number, which the account's Macs fetch from,
    -- and the listeners tell their own by the session that sent it.
    PERFORM pg_notify(p_channel, v_seq::text);
    RETURN v_seq;
END
$fn$;
GRANT EXECUTE ON FUNCTION brx_save_record(text, text, boolean, text, text, text, text, bigint, text, boolean, text,
    bigint, text) TO brx_users;

-- The server's quota, checked on every write of a live record whatever statement makes it (the
-- save function, or a role's own SQL): a client cannot raise it, nor go around it.
CREATE OR REPLACE FUNCTION brx_check_server_quota() RETURNS trigger LANGUAGE plpgsql AS $fn$
DECLARE
    v_quota bigint;
    v_used bigint;
BEGIN
    SELECT value INTO v_quota FROM brx_server_settings WHERE key = 'quota_bytes';
    IF v_quota IS NULL OR v_quota = 0 THEN
        RETURN NULL;
    END IF;
    SELECT COALESCE(SUM(brx_record_bytes(name, fields, sealed)), 0) INTO v_used FROM brx_records
        WHERE owner = NEW.owner AND deleted = 0;
    IF v_used > v_quota THEN
        RAISE EXCEPTION USING ERRCODE = 'BX025',
            MESSAGE = format('The account''s storage quota of %s bytes, set on the server, is full', v_quota);
    END IF;
    RETURN NULL;
END
$fn$;
DROP TRIGGER IF EXISTS brx_server_quota ON brx_records;
CREATE TRIGGER brx_server_quota AFTER INSERT OR UPDATE ON brx_records
    FOR EACH ROW WHEN (NEW.deleted = 0) EXECUTE FUNCTION brx_check_server_quota();

-- The quota's trigger runs for every save while the server has a quota, and only then: without one
-- it would find none on each save and cost the save a statement of its own. Each change of the
-- settings switches it on or off, as the tables' owner, whoever was let write the settings.
CREATE OR REPLACE FUNCTION brx_switch_server_quota() RETURNS void LANGUAGE plpgsql SECURITY DEFINER
SET search_path FROM CURRENT AS $fn$
BEGIN
    IF EXISTS (SELECT 1 FROM brx_server_settings WHERE key = 'quota_bytes' AND value > 0) THEN
        ALTER TABLE brx_records ENABLE TRIGGER brx_server_quota;
    ELSE
        ALTER TABLE brx_records DISABLE TRIGGER brx_server_quota;
    END IF;
END
$fn$;
REVOKE EXECUTE ON FUNCTION brx_switch_server_quota() FROM PUBLIC;
CREATE OR REPLACE FUNCTION brx_server_settings_changed() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
    PERFORM brx_switch_server_quota();
    RETURN NULL;
END
$fn$;
DROP TRIGGER IF EXISTS brx_server_settings_changed ON brx_server_settings;
CREATE TRIGGER brx_server_settings_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON brx_server_settings
    FOR EACH STATEMENT EXECUTE FUNCTION brx_server_settings_changed();
DO $$ BEGIN PERFORM brx_switch_server_quota(); END $$;

INSERT INTO brx_meta (key, value) VALUES ('schema_version', '7')
    ON CONFLICT (key) DO UPDATE SET value = excluded.value;
COMMIT;
