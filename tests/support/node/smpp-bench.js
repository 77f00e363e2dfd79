// SMPP peers for the benchmarks, built on the npm smpp package and quiet while they work.
//   node smpp-bench.js server                        fake SMSC; first line {"event":"listening","port":N}
//   node smpp-bench.js client PORT COUNT WINDOW [system_id password]
// The client binds as transceiver, submits COUNT messages with at most WINDOW unanswered,
// and prints {"event":"done","count":N,"failed":F,"ms":T} with the time from the first
// submit to the last response, then unbinds.
'use strict';
const smpp = require('smpp');

function say(obj) {
	process.stdout.write(JSON.stringify(obj) + '\n');
}

function server() {
	let nextId = 1;
	const srv = smpp.createServer(function (session) {
		for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
			session.on(cmd, function (pdu) {
				session.send(pdu.response({system_id: 'npmsmsc'}));
			});
		}
		session.on('submit_sm', function (pdu) {
			session.send(pdu.response({message_id: (nextId++).toString(16).toUpperCase()}));
		});
		session.on('enquire_link', function (pdu) {
			session.send(pdu.response());
		});
		session.on('unbind', function (pdu) {
			session.send(pdu.response());
			session.close();
		});
		session.on('error', function () {});
	});
	srv.listen(0, '127.0.0.1', function () {
		say({event: 'listening', port: srv.address().port});
	});
}

function client(port, count, window, systemId, password) {
	const session = smpp.connect({url: 'smpp://127.0.0.1:' + port, auto_enquire_link_period: 0});
	session.on('error', function (e) {
		say({event: 'error', error: String(e && e.message || e)});
		process.exit(2);
	});
	let sent = 0, answered = 0, failed = 0, start = 0;
	function pump() {
		while (sent < count && sent - answered < window) {
			sent++;
			session.submit_sm({
				source_addr: '4911',
				destination_addr: '4922',
				short_message: 'a message of an ordinary length for a benchmark',
			}, function (resp) {
				answered++;
				if (resp.command_status !== 0) failed++;
				if (answered === count) {
					const ms = Number(process.hrtime.bigint() - start) / 1e6;
					say({event: 'done', count: count, failed: failed, ms: ms});
					session.unbind(function () {
						session.close();
						process.exit(0);
					});
					return;
				}
				pump();
			});
		}
	}
	session.on('deliver_sm', function (pdu) {
		session.send(pdu.response());
	});
	session.bind_transceiver({system_id: systemId, password: password}, function (pdu) {
		if (pdu.command_status !== 0) {
			say({event: 'bind_failed', status: pdu.command_status});
			process.exit(1);
		}
		start = process.hrtime.bigint();
		pump();
	});
}

const mode = process.argv[2];
if (mode === 'server') {
	server();
} else if (mode === 'client') {
	client(parseInt(process.argv[3]), parseInt(process.argv[4]), parseInt(process.argv[5]),
		process.argv[6] || 'npmclient', process.argv[7] || 'npmpw');
} else {
	process.stderr.write('usage: smpp-bench.js server | client PORT COUNT WINDOW [id pw]\n');
	process.exit(64);
}
