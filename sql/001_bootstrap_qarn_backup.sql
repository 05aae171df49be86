-- Bootstrap of web_zem_qarn_sync: the schema qarn_backup and the service's five
-- fixed bookkeeping tables. The tables that hold the synchronised source data
-- are staged and published by the service itself and are not created here.
-- Every statement creates its object only when it is missing, so the script can
-- run again at any time; it runs in one transaction, so it applies whole or not
-- at all. Digests are SHA-256 written as 64 lower-case hexadecimal characters.

BEGIN;

CREATE SCHEMA IF NOT EXISTS qarn_backup;

-- The last completed synchronisation of each source table: where it was
-- published, the manifest it was staged against and the digests it was
-- verified with.
CREATE TABLE IF NOT EXISTS qarn_backup._zem_backup_sync_state (
    source_table text PRIMARY KEY,
    physical_table text NOT NULL UNIQUE,
    snapshot_id uuid NOT NULL,
    protocol_version text NOT NULL,
    schema_contract_version integer NOT NULL CHECK (schema_contract_version > 0),
    row_count bigint NOT NULL CHECK (row_count >= 0),
    content_sha256 text NOT NULL CHECK (content_sha256 ~ '^[0-9a-f]{64}$'),
    restore_content_sha256 text NOT NULL CHECK (restore_content_sha256 ~ '^[0-9a-f]{64}$'),
    manifest_json jsonb NOT NULL,
    source_revision bigint,
    synced_at timestamptz NOT NULL DEFAULT now(),
    source_file_sha256 text CHECK (source_file_sha256 ~ '^[0-9a-f]{64}$'),
    conversions_json jsonb NOT NULL DEFAULT '[]'
);

-- Columns added since the first version of this script, for databases that
-- ran an earlier one: the SHA-256 of the source file a table was published
-- from, and the conversions of its published columns from their staged
-- carriers (column, carrier, target type, the text format of dates and times).
ALTER TABLE qarn_backup._zem_backup_sync_state
    ADD COLUMN IF NOT EXISTS source_file_sha256 text CHECK (source_file_sha256 ~ '^[0-9a-f]{64}$'),
    ADD COLUMN IF NOT EXISTS conversions_json jsonb NOT NULL DEFAULT '[]';

-- The catalogued source schema objects (tables, indexes, views, triggers) with
-- their structured descriptors, from which the published DDL is compiled.
CREATE TABLE IF NOT EXISTS qarn_backup._zem_backup_schema_catalog (
    object_type text NOT NULL CHECK (object_type IN ('table', 'index', 'view', 'trigger')),
    object_name text NOT NULL,
    table_name text NOT NULL DEFAULT '',
    schema_version text NOT NULL,
    definition_sha256 text NOT NULL CHECK (definition_sha256 ~ '^[0-9a-f]{64}$'),
    sqlite_sql_sha256 text NOT NULL DEFAULT '',
    descriptor_json jsonb NOT NULL,
    active boolean NOT NULL DEFAULT true,
    deleted_at timestamptz,
    modified_at timestamptz NOT NULL,
    PRIMARY KEY (object_type, object_name)
);

CREATE INDEX IF NOT EXISTS _zem_backup_schema_catalog_table_idx
    ON qarn_backup._zem_backup_schema_catalog (table_name)
    WHERE active;

-- Files of the source system, stored in chunks.
CREATE TABLE IF NOT EXISTS qarn_backup._zem_backup_files (
    file_id text PRIMARY KEY,
    storage_path text NOT NULL,
    content_type text NOT NULL DEFAULT 'application/octet-stream',
    size_bytes bigint NOT NULL CHECK (size_bytes >= 0),
    content_sha256 text NOT NULL CHECK (content_sha256 ~ '^[0-9a-f]{64}$'),
    chunk_count integer NOT NULL CHECK (chunk_count >= 0),
    modified_at timestamptz NOT NULL,
    stored_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS qarn_backup._zem_backup_file_chunks (
    file_id text NOT NULL REFERENCES qarn_backup._zem_backup_files (file_id) ON DELETE CASCADE,
    chunk_index integer NOT NULL CHECK (chunk_index >= 0),
    chunk_sha256 text NOT NULL CHECK (chunk_sha256 ~ '^[0-9a-f]{64}$'),
    data bytea NOT NULL,
    PRIMARY KEY (file_id, chunk_index)
);

-- The source system's secrets, encrypted before they reach the database: only
-- the ciphertext, its nonce, the identifier of the encryption key and the
-- keyed digest of the content are kept, never a secret in the clear.
CREATE TABLE IF NOT EXISTS qarn_backup._zem_backup_secret_bundle (
    bundle_id text PRIMARY KEY,
    key_id text NOT NULL,
    cipher text NOT NULL,
    nonce bytea NOT NULL,
    ciphertext bytea NOT NULL,
    secret_content_hmac_sha256 text NOT NULL CHECK (secret_content_hmac_sha256 ~ '^[0-9a-f]{64}$'),
    schema_contract_version integer NOT NULL CHECK (schema_contract_version > 0),
    modified_at timestamptz NOT NULL DEFAULT now()
);

COMMIT;
