// An SMPP client that submits the parts of one concatenated message (8-bit reference UDH),
// built on the npm smpp package.
//   node smpp-parts.js PORT [name=value ...]
// Options: system_id, password, ref (reference, default 42), total (number of parts, default
// 3), order (parts to send, default 1,2,...,total), delay (ms before the last part, default 0),
// receipt (1: ask for a delivery report), query (a message id: only ask for that message's
// state with query_sm). Part N carries the text "partN ". Every event goes to stdout as one
// JSON line; each part's answer is {"event":"part_resp","seq":N,...}, a query's
// {"event":"query_sm_resp","message_state":S,...}.
'use strict';
const smpp = require('smpp');

function say(obj) {
	process.stdout.write(JSON.stringify(obj) + '\n');
}

const port = parseInt(process.argv[2]);
const opts = {};
for (const a of process.argv.slice(3)) {
	const i = a.indexOf('=');
	if (i > 0) opts[a.slice(0, i)] = a.slice(i + 1);
}
const ref = parseInt(opts.ref || '42');
const total = parseInt(opts.total || '3');
const order = (opts.order || Array.from({length: total}, (_, i) => i + 1).join(','))
	.split(',').map((s) => parseInt(s));
const delay = parseInt(opts.delay || '0');

const session = smpp.connect({url: 'smpp://127.0.0.1:' + port, auto_enquire_link_period: 0});
session.on('error', function (e) {
	say({event: 'error', error: String(e && e.message || e)});
	process.exit(2);
});
session.on('deliver_sm', function (pdu) {
	say({event: 'deliver_sm', text: String(pdu.short_message && pdu.short_message.message)});
	session.send(pdu.response());
});

function send(i) {
	if (i >= order.length) {
		session.unbind(function () {
			say({event: 'unbound'});
			session.close();
			process.exit(0);
		});
		return;
	}
	const seq = order[i];
	const go = function () {
		session.submit_sm({
			source_addr: '4911',
			destination_addr: '4922',
			esm_class: 0x40,
			registered_delivery: opts.receipt === '1' ? 1 : 0,
			short_message: {udh: Buffer.from([0x05, 0x00, 0x03, ref, total, seq]), message: 'part' + seq + ' '},
		}, function (resp) {
			say({event: 'part_resp', seq: seq, command_status: resp.command_status,
				message_id: resp.message_id});
			send(i + 1);
		});
	};
	if (i === order.length - 1 && delay > 0) {
		say({event: 'waiting', seq: seq});
		setTimeout(go, delay);
	} else {
		go();
	}
}

session.bind_transceiver({system_id: opts.system_id || 'alice', password: opts.password || 'secret'},
	function (pdu) {
		say({event: 'bound', status: pdu.command_status});
		if (pdu.command_status !== 0) process.exit(1);
		if (opts.query) {
			session.query_sm({message_id: opts.query, source_addr: '4911'}, function (resp) {
				say({event: 'query_sm_resp', command_status: resp.command_status,
					message_state: resp.message_state, message_id: resp.message_id});
				send(order.length);
			});
			return;
		}
		send(0);
	});
