// Peers of the receipt tests, built on the npm smpp package.
//   node smpp-receipts.js LAYOUT [IDS [HOLD]]    a fake SMSC: it accepts every submit_sm and
//                                                answers a report request with a deliver_sm
//                                                receipt in the chosen layout
//   node smpp-receipts.js client PORT COUNT      binds as alice/secret, submits COUNT
//                                                messages asking for reports and waits for
//                                                every receipt before it unbinds
// LAYOUT: tlv (the usual text with receipted_message_id and message_state), text (the text
// alone, as a 3.3 SMSC sends it), tlvonly (TLVs and a text in no layout), fixed (the
// fixed-width text, ids in decimal), expired (stat:EXPIRED, text alone), stateonly (the
// message_state TLV and a text in no layout: a receipt that names no id).
// IDS, the ids the SMSC gives: hex (upper-case hexadecimal numbers, in the answer and the
// receipt alike; the default), hexdec (hexadecimal in the answer, the same number in decimal
// in the receipt), uuid (36-character UUIDs), empty (an empty message_id in the answer, the
// hexadecimal id in the receipt), same (one id for every message; the receipts wait until
// HOLD messages have their answer, so that each receipt comes while all of them hold the id),
// long (the hexadecimal id in the answer, the receipt names it padded to 65 characters).
// Every event goes to stdout as one JSON line; the first is {"event":"listening","port":N}.
'use strict';
const smpp = require('smpp');

const layout = process.argv[2] || 'tlv';
const ids = process.argv[3] || 'hex';
const hold = parseInt(process.argv[4] || '1');

function say(obj) {
	process.stdout.write(JSON.stringify(obj) + '\n');
}

function receipt(id) {
	const dates = 'submit date:2311142213 done date:2311142214';
	switch (layout) {
	case 'tlv':
		return {short_message: 'id:' + id + ' sub:001 dlvrd:001 ' + dates +
			' stat:DELIVRD err:000 text:', receipted_message_id: id, message_state: 2};
	case 'text':
		return {short_message: 'id:' + id + ' ' + dates + ' stat:DELIVRD err:000 Text:hi'};
	case 'tlvonly':
		return {short_message: 'delivered', receipted_message_id: id, message_state: 2};
	case 'fixed':
		return {short_message: ('0000000000' + id).slice(-10) + '001001' +
			'23111422132311142214DELIVRD000'};
	case 'expired':
		return {short_message: 'id:' + id + ' ' + dates + ' stat:EXPIRED err:000'};
	case 'stateonly':
		return {short_message: 'delivered', message_state: 2};
	}
	throw new Error('unknown layout ' + layout);
}

function client(port, count) {
	const session = smpp.connect({url: 'smpp://127.0.0.1:' + port, auto_enquire_link_period: 0});
	session.on('error', function (e) {
		say({event: 'error', error: String(e && e.message || e)});
		process.exit(2);
	});
	let answered = 0, receipts = 0;
	function finish() {
		if (answered < count || receipts < count) return;
		session.unbind(function () {
			session.close();
			process.exit(0);
		});
	}
	session.on('deliver_sm', function (pdu) {
		say({event: 'deliver_sm', short_message: String(pdu.short_message.message),
			receipted_message_id: pdu.receipted_message_id, message_state: pdu.message_state,
			esm_class: pdu.esm_class});
		session.send(pdu.response());
		receipts++;
		finish();
	});
	session.bind_transceiver({system_id: 'alice', password: 'secret'}, function (pdu) {
		if (pdu.command_status !== 0) process.exit(1);
		for (let i = 0; i < count; i++) {
			session.submit_sm({source_addr: '4911', destination_addr: '4922',
				short_message: 'message ' + i, registered_delivery: 1}, function (resp) {
				say({event: 'submit_sm_resp', command_status: resp.command_status,
					message_id: resp.message_id});
				answered++;
				finish();
			});
		}
	});
}

if (layout === 'client') {
	client(parseInt(process.argv[3]), parseInt(process.argv[4]));
	return;
}

let nextId = 0x1000;
const held = [];
const srv = smpp.createServer(function (session) {
	for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
		session.on(cmd, function (pdu) {
			say({event: cmd});
			session.send(pdu.response({system_id: 'npmsmsc'}));
		});
	}
	session.on('submit_sm', function (pdu) {
		const n = nextId++;
		let id = layout === 'fixed' ? String(n) : n.toString(16).toUpperCase();
		let rid = id;
		if (ids === 'hexdec') {
			rid = String(n);
		} else if (ids === 'uuid') {
			id = rid = '6f1c2a9e-0b7d-4c3e-9a51-' + ('000000000000' + n.toString(16)).slice(-12);
		} else if (ids === 'empty') {
			id = '';
		} else if (ids === 'same') {
			id = rid = '5A5A5A';
		} else if (ids === 'long') {
			rid = ('0'.repeat(65) + id).slice(-65);
		}
		say({event: 'submit_sm', message_id: id});
		session.send(pdu.response({message_id: id}));
		if (!(pdu.registered_delivery & 1)) return;
		const r = receipt(rid);
		r.source_addr = pdu.destination_addr;
		r.destination_addr = pdu.source_addr;
		r.esm_class = 4;
		held.push(r);
		if (ids === 'same' && held.length < hold) return;
		// The receipt follows the response, as an SMSC's does.
		const due = held.splice(0);
		setTimeout(function () {
			for (const d of due) {
				session.deliver_sm(d, function (resp) {
					say({event: 'deliver_sm_resp', command_status: resp.command_status});
				});
			}
		}, 50);
	});
	session.on('enquire_link', function (pdu) {
		session.send(pdu.response());
	});
	session.on('unbind', function (pdu) {
		session.send(pdu.response());
		session.close();
	});
	session.on('error', function (e) {
		say({event: 'error', error: String(e && e.message || e)});
	});
});
srv.listen(0, '127.0.0.1', function () {
	say({event: 'listening', port: srv.address().port});
});
