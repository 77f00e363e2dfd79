-- Tables the gateway reads and writes in the database of its global profile (DBPROFILE).
-- Table names are written without TABLE_PREFIX; with a prefix set, each name gets it in front.

-- Destination addresses whose final delivery reports keep failing (FAIL_DESTADDR_MAX).
CREATE TABLE IF NOT EXISTS failed_addresses (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `destaddr` VARCHAR (255) NOT NULL,
  `failure_count` TINYINT UNSIGNED default 1 NOT NULL,
  `next_delay` INTEGER UNSIGNED default 900 NOT NULL,
  `retry_after` DATETIME NOT NULL,
  PRIMARY KEY(id),
  UNIQUE unique_failed_addresses_destaddr (destaddr)
);

-- Configuration held in the database (DBCONFIG): connectors and their options.
CREATE TABLE IF NOT EXISTS cfg_connectors (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `name` VARCHAR (255) NOT NULL,
  `note` TEXT NULL,
  `disabled` TINYINT NOT NULL default 0,
  `connector_order` INTEGER NOT NULL default 0,
  `updated` DATETIME NULL,
  PRIMARY KEY(id),
  UNIQUE unique_cfg_connectors_name (name)
);

CREATE TABLE IF NOT EXISTS cfg_connectoroptions (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `connectorid` INTEGER NOT NULL,
  `keyorder` INTEGER NOT NULL default 0,
  `keyname` VARCHAR (64) NOT NULL,
  `value` TEXT NULL,
  `note` TEXT NULL,
  `disabled` TINYINT NOT NULL default 0,
  `updated` DATETIME NULL,
  PRIMARY KEY(id),
  INDEX index_cfg_connectoroptions_connectorid (connectorid)
);

CREATE TABLE IF NOT EXISTS cfg_plugins (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `name` VARCHAR (255) NOT NULL,
  `instances` INTEGER NOT NULL default 1,
  `offset` INTEGER NOT NULL default 0,
  `library` VARCHAR (1024) NULL,
  `config` VARCHAR (1024) NULL,
  `note` TEXT NULL,
  `dbprofile` VARCHAR (255) NULL,
  `disabled` TINYINT NOT NULL default 0,
  `updated` DATETIME NULL,
  PRIMARY KEY(id),
  UNIQUE unique_cfg_plugins_name (name)
);

-- softfail: from schema version 44 on.
CREATE TABLE IF NOT EXISTS cfg_satpools (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `name` VARCHAR (255) NOT NULL,
  `threaded` TINYINT NOT NULL default 0,
  `quoted_reply` TINYINT NOT NULL default 0,
  `ignore_destaddr` TINYINT NOT NULL default 0,
  `random` TINYINT NOT NULL default 0,
  `expire` INTEGER NOT NULL default 0,
  `addressrange` VARCHAR (1024) NULL,
  `note` TEXT NULL,
  `softfail` TINYINT NOT NULL default 0,
  `disabled` TINYINT NOT NULL default 0,
  `updated` DATETIME NULL,
  PRIMARY KEY(id),
  UNIQUE unique_cfg_satpools_name (name)
);

CREATE TABLE IF NOT EXISTS cfg_general (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `keyname` VARCHAR (64) NULL,
  `value` TEXT NULL,
  `keyorder` INTEGER NOT NULL default 0,
  `updated` DATETIME NULL,
  PRIMARY KEY(id)
);

-- Values of the system itself, such as dbconfig_lastok (the last applied DBCONFIG export).
CREATE TABLE IF NOT EXISTS kuvsystem (
  `keyname` VARCHAR (64) NOT NULL,
  `value` TEXT NULL,
  PRIMARY KEY(keyname)
);
