-- The accounts of the cluster example, loaded into each node's database after the schema
-- (README, "A cluster of two nodes"). The credit of an account is not set here: it is what
-- the nodes' rows in kuvuser_credits add up to, and it is given on one node (README).
INSERT INTO kuvsystem (keyname, value) VALUES ('kuvschema', '47');
-- alice counts in money: charge_balance not NULL (NULL would count in creditssend).
INSERT INTO kuvuser (username, password, route, charge_balance) VALUES ('alice', 'secret', 'smsc', 0);
-- She may log on from this machine on every connector.
INSERT INTO kuvuseraccess (userid, connector, ipaddress, ipwidth)
  SELECT userid, '*', INET_ATON('127.0.0.1'), 32 FROM kuvuser WHERE username = 'alice';
