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

-- The route log (ROUTELOGDB): one row per message taken in, keyed by the message id's text,
-- so that ids in UUID form are found as decimal ones are.
CREATE TABLE IF NOT EXISTS routelog (
  `msgid` VARCHAR (40) NOT NULL,
  `status` INTEGER NULL,
  `sourceaddr` VARCHAR (64) NULL,
  `sourceaddrton` INTEGER (1) NULL,
  `sourceaddrnpi` INTEGER (1) NULL,
  `destaddr` VARCHAR (64) NULL,
  `destaddrton` INTEGER (1) NULL,
  `destaddrnpi` INTEGER (1) NULL,
  `dlrvalue` INTEGER (1) NULL,
  `username` VARCHAR (64) NULL,
  `msgtype` INTEGER NULL,
  `charcode` INTEGER NULL,
  `inconnector` VARCHAR (64) NULL,
  `outconnector` VARCHAR (64) NULL,
  `smscid` VARCHAR (255) NULL,
  `starttime` DATETIME NULL,
  `startsecs` BIGINT NULL,
  `startmsecs` INTEGER NULL,
  `endtime` DATETIME NULL,
  `endsecs` INTEGER NULL,
  `endmsecs` INTEGER NULL,
  `note` VARCHAR (255) NULL,
  `reason` VARCHAR (255) NULL,
  `npdus` INTEGER DEFAULT 1,
  `origid` INTEGER DEFAULT NULL,
  `reasontext` VARCHAR (255) NULL,
  `lastdlrsecs` BIGINT NULL,
  `lastdlrmsecs` INTEGER NULL,
  `bufferedstatus` INTEGER NULL,
  `charge` NUMERIC (8,4) NULL,
  `charge_cost` NUMERIC (8,4) NULL,
  `charge_reseller` NUMERIC (8,4) NULL,
  `charge_price_id` INTEGER NULL,
  `charge_cost_price_id` INTEGER NULL,
  `charge_reseller_price_id` INTEGER NULL,
  `mcc` SMALLINT NULL,
  `mnc` SMALLINT NULL,
  `dlr_mcc` SMALLINT NULL,
  `dlr_mnc` SMALLINT NULL,
  PRIMARY KEY(msgid),
  INDEX idx_routelog_starttime (starttime),
  INDEX idx_routelog_username (username),
  INDEX idx_routelog_origid (origid)
);

-- The body of a routed message as uppercase hex (ENABLE_MESSAGEBODY).
CREATE TABLE IF NOT EXISTS messagebody (
  `id` VARCHAR (40) NOT NULL,
  `data` MEDIUMTEXT NULL,
  PRIMARY KEY(id)
);

-- The other options of a routed message, one row per option (ENABLE_MESSAGEOPTION).
CREATE TABLE IF NOT EXISTS messageoption (
  `id` VARCHAR (40) NOT NULL,
  `optionkey` INTEGER NOT NULL,
  `data` TEXT NULL,
  INDEX index_messageoption_id (id, optionkey)
);

-- Accounts of the connectors with a database user store (USERDB). lockeduntil is text, so
-- that a date alone (which locks nobody) can be written as well as a full date and time.
CREATE TABLE IF NOT EXISTS kuvuser (
  `userid` INTEGER NOT NULL AUTO_INCREMENT,
  `parent_id` INTEGER NULL,
  `username` VARCHAR (64) NOT NULL,
  `password` VARCHAR (20) NULL,
  `md5password` CHAR (32) NULL,
  `crypt_password` VARCHAR (255) NULL,
  `creditssend` INTEGER DEFAULT 0,
  `creditssenddec` INTEGER DEFAULT 0,
  `creditsreceive` INTEGER DEFAULT 0,
  `creditslookup` INTEGER DEFAULT 0,
  `charge_balance` NUMERIC (13,4) NULL,
  `allowpostpaid` TINYINT DEFAULT 0,
  `charge_balance_postpaid_limit` DECIMAL (13,4) NULL,
  `usergroup` VARCHAR (20) NULL,
  `route` VARCHAR (80) NULL,
  `routedlr` VARCHAR (80) NULL,
  `routesat` VARCHAR (80) NULL,
  `routing` VARCHAR (255) NULL,
  `clientconfig` VARCHAR (255) NULL,
  `satpoolcreate` VARCHAR (80) NULL,
  `forcesourceaddr` VARCHAR (64) NULL,
  `charges` VARCHAR (255) NULL,
  `mode` VARCHAR (64) NULL,
  `cert_fingerprint` VARCHAR (40) NULL,
  `throughput` INTEGER NULL,
  `maxsessions` INTEGER NULL,
  `idletimeout` INTEGER NULL,
  `lockeduntil` VARCHAR (20) NULL,
  `failedlogins` INTEGER DEFAULT 0,
  `lastlogin` DATETIME NULL,
  `lastfailedlogin` DATETIME NULL,
  `lastipstr` VARCHAR (80) NULL,
  `created` DATETIME NULL,
  `company` VARCHAR (64) NULL,
  `phone` VARCHAR (80) NULL,
  `extra1` VARCHAR (255) NULL,
  `extra2` VARCHAR (255) NULL,
  `extra3` VARCHAR (255) NULL,
  `extra4` VARCHAR (255) NULL,
  `extra5` VARCHAR (255) NULL,
  `extra6` VARCHAR (255) NULL,
  `extra7` VARCHAR (255) NULL,
  `extra8` VARCHAR (255) NULL,
  `extra9` VARCHAR (255) NULL,
  `min_vp` INTEGER NULL,
  `max_vp` INTEGER NULL,
  `dlr_delay` DECIMAL (4,3) NULL,
  `expires_at` DATETIME NULL,
  `valid_sources` VARCHAR (255) NULL,
  `throttle` VARCHAR (255) NULL,
  PRIMARY KEY(userid),
  UNIQUE INDEX idx_kuvuser_username (username)
);

-- The source addresses of an account per connector ("*": every connector). ipaddress is an
-- IPv4 address as a number; ipstr, when not empty, an address or host name instead.
CREATE TABLE IF NOT EXISTS kuvuseraccess (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `userid` INTEGER NOT NULL,
  `connector` VARCHAR (255) NOT NULL,
  `ipaddress` INTEGER UNSIGNED NULL,
  `ipwidth` INTEGER NULL,
  `ipstr` VARCHAR (80) NULL,
  PRIMARY KEY(id),
  INDEX idx_kuvuseraccess_userid (userid),
  INDEX idx_kuvuseraccess_connector (connector)
);

-- The credit of the nodes of a cluster (NODEID, USE_KUVUSER_CREDIT): per user and credit
-- column (charge_balance, creditslookup) every node has one row with two counters that only
-- grow, p (all that node added) and n (all it took). A user's charge_balance is the sum of p
-- minus the sum of n over every node's rows; the unique key keeps one row per node, user and
-- column, which the nodes' "INSERT ... ON DUPLICATE KEY UPDATE" statements rely on.
CREATE TABLE IF NOT EXISTS kuvuser_credits (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `nodeid` INTEGER NOT NULL,
  `username` VARCHAR (64) NOT NULL,
  `colname` VARCHAR (32) NOT NULL,
  `p` DECIMAL (24,9) NOT NULL DEFAULT 0,
  `n` DECIMAL (24,9) NOT NULL DEFAULT 0,
  PRIMARY KEY(id),
  UNIQUE INDEX idx_kuvuser_credits_node_user_col (nodeid, username, colname)
);

-- Phonebooks of QRP clients. A book of pbtype 1 is shared; any other belongs to the user who
-- made it (username). A book's entries are not removed with it.
CREATE TABLE IF NOT EXISTS pb (
  `pbid` INTEGER NOT NULL AUTO_INCREMENT,
  `pbtype` INTEGER NOT NULL DEFAULT 0,
  `pbname` VARCHAR (255) NOT NULL,
  `username` VARCHAR (64) NOT NULL,
  PRIMARY KEY(pbid),
  INDEX idx_pb_username (username)
);

CREATE TABLE IF NOT EXISTS pbentry (
  `id` INTEGER NOT NULL AUTO_INCREMENT,
  `pbid` INTEGER NOT NULL,
  `company` VARCHAR (255) NULL,
  `name` VARCHAR (255) NULL,
  `destaddr` VARCHAR (255) NOT NULL,
  PRIMARY KEY(id),
  INDEX idx_pbentry_pbid (pbid)
);
