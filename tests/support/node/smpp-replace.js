// Replaces a queued message over SMPP with the npm smpp package (an independent client).
//   node smpp-replace.js PORT system_id=U password=P id=ID source=S text=T
// Binds as a transceiver, sends one replace_sm and prints its response as one JSON line:
// {"event":"replace_sm_resp","command_status":N}.
'use strict';
const smpp = require('smpp');

const opts = {};
for (const a of process.argv.slice(3)) {
	const i = a.indexOf('=');
	if (i > 0) opts[a.slice(0, i)] = a.slice(i + 1);
}
const session = smpp.connect({url: 'smpp://127.0.0.1:' + parseInt(process.argv[2]),
	auto_enquire_link_period: 0});
session.on('error', function (e) {
	process.stdout.write(JSON.stringify({event: 'error', error: String(e && e.message || e)}) + '\n');
	process.exit(2);
});
session.bind_transceiver({system_id: opts.system_id, password: opts.password}, function (pdu) {
	if (pdu.command_status !== 0) {
		process.stdout.write(JSON.stringify({event: 'bind_failed', command_status: pdu.command_status}) + '\n');
		process.exit(1);
	}
	session.replace_sm({
		message_id: opts.id,
		source_addr: opts.source || '4911',
		short_message: opts.text || 'replaced',
	}, function (resp) {
		process.stdout.write(JSON.stringify({event: 'replace_sm_resp',
			command_status: resp.command_status}) + '\n');
		session.unbind(function () {
			session.close();
			process.exit(0);
		});
	});
});
