// SMPP peers for the tests, built on the npm smpp package (an independent implementation).
//   node smpp-peer.js server                 fake SMSC on 127.0.0.1, port chosen by the system
//   node smpp-peer.js client PORT [options]  binds, submits one message, waits for its receipt
// Every event goes to stdout as one JSON line, so a test can follow the conversation; the
// server's first line is {"event":"listening","port":N}. Options of the client, as
// name=value: system_id, password, interface_version (default the package's 0x50),
// source, destination, text, receipt (1: wait for a deliver_sm receipt before unbinding),
// local (the address the client binds its socket to, such as 127.0.0.5), bind (receiver:
// bind as a receiver, submit nothing and take deliver_sm until stopped). A client whose
// connection the gateway closes writes {"event":"close"} and ends with status 3.
// Options of the server (node smpp-peer.js server [name=value ...]): bind_status (the
// command_status of every bind response), drop_after_bind (1: close the session just after a
// successful bind), unbind (never: leave unbind requests unanswered), receipts (0: send no
// receipt even when one is requested), submit_delay (milliseconds before a submit_sm is
// answered), receipt_<destination>=STAT,ERR[,MCC,MNC] (the stat, err and network fields of
// the receipts of messages to that number).
'use strict';
const smpp = require('smpp');

function say(obj) {
	process.stdout.write(JSON.stringify(obj) + '\n');
}

function plain(pdu) {
	const out = {};
	for (const k of Object.keys(pdu)) {
		const v = pdu[k];
		if (typeof v === 'function') continue;
		if (Buffer.isBuffer(v)) out[k] = v.toString('hex');
		else if (v && typeof v === 'object' && v.message !== undefined) {
			const m = v.message;
			out[k] = Buffer.isBuffer(m) ? m.toString('hex') : String(m);
			if (v.udh) out[k + '_udh'] = Buffer.concat(v.udh).toString('hex');
		} else out[k] = v;
	}
	return out;
}

function server(opts) {
	opts = opts || {};
	const bindStatus = parseInt(opts.bind_status || '0');
	let nextId = 0x1000;
	const srv = smpp.createServer(function (session) {
		say({event: 'connect'});
		for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
			session.on(cmd, function (pdu) {
				say({event: cmd, pdu: plain(pdu)});
				if (bindStatus !== 0) {
					session.send(pdu.response({command_status: bindStatus}));
					return;
				}
				session.send(pdu.response({system_id: 'npmsmsc'}));
				if (opts.drop_after_bind === '1') setTimeout(function () { session.close(); }, 200);
			});
		}
		session.on('submit_sm', function (pdu) {
			const id = (nextId++).toString(16).toUpperCase();
			say({event: 'submit_sm', pdu: plain(pdu), message_id: id});
			const delay = parseInt(opts.submit_delay || '0');
			if (delay > 0) {
				setTimeout(function () { session.send(pdu.response({message_id: id})); }, delay);
				return;
			}
			session.send(pdu.response({message_id: id}));
			if ((pdu.registered_delivery & 1) && opts.receipts !== '0') {
				// receipt_<destination>=STAT,ERR[,MCC,MNC] shapes the receipt of one number.
				const shape = (opts['receipt_' + pdu.destination_addr] || 'DELIVRD,000').split(',');
				const hlr = shape.length >= 4 ? ' MCC:' + shape[2] + ' MNC:' + shape[3] + ' IMSI:0' : '';
				const text = 'id:' + id + ' sub:001 dlvrd:001 submit date:2311142213 ' +
					'done date:2311142214 stat:' + shape[0] + ' err:' + shape[1] + hlr + ' text:';
				session.deliver_sm({
					source_addr: pdu.destination_addr,
					destination_addr: pdu.source_addr,
					esm_class: 4,
					short_message: text,
					receipted_message_id: id,
					message_state: {EXPIRED: 3, DELETED: 4, UNDELIV: 5, ACCEPTD: 6, UNKNOWN: 7,
						REJECTD: 8}[shape[0]] || 2,
				}, function (resp) {
					say({event: 'deliver_sm_resp', pdu: plain(resp)});
				});
			}
		});
		session.on('cancel_sm', function (pdu) {
			say({event: 'cancel_sm', pdu: plain(pdu)});
			session.send(pdu.response());
		});
		session.on('enquire_link', function (pdu) {
			say({event: 'enquire_link'});
			session.send(pdu.response());
		});
		session.on('unbind', function (pdu) {
			say({event: 'unbind'});
			if (opts.unbind === 'never') return;
			session.send(pdu.response());
			session.close();
		});
		session.on('error', function (e) {
			say({event: 'error', error: String(e && e.message || e)});
		});
		session.on('close', function () {
			say({event: 'close'});
		});
	});
	srv.listen(0, '127.0.0.1', function () {
		say({event: 'listening', port: srv.address().port});
	});
}

function client(port, opts) {
	const conn = {url: 'smpp://127.0.0.1:' + port, auto_enquire_link_period: 0};
	if (opts.local) conn.localAddress = opts.local;
	const session = smpp.connect(conn);
	session.on('error', function (e) {
		say({event: 'error', error: String(e && e.message || e)});
		process.exit(2);
	});
	session.on('close', function () {
		say({event: 'close'});
		process.exit(3);
	});
	const bind = {system_id: opts.system_id || 'npmclient', password: opts.password || 'npmpw'};
	if (opts.interface_version) bind.interface_version = parseInt(opts.interface_version);
	const wantReceipt = opts.receipt === '1';
	let submitted = false, receipted = !wantReceipt;
	function finish() {
		if (!submitted || !receipted) return;
		session.unbind(function (pdu) {
			say({event: 'unbind_resp', pdu: plain(pdu)});
			session.close();
			process.exit(0);
		});
	}
	session.on('deliver_sm', function (pdu) {
		say({event: 'deliver_sm', pdu: plain(pdu)});
		session.send(pdu.response());
		receipted = true;
		finish();
	});
	if (opts.bind === 'receiver') {
		session.bind_receiver(bind, function (pdu) {
			say({event: 'bind_receiver_resp', pdu: plain(pdu)});
			if (pdu.command_status !== 0) process.exit(1);
		});
		return;
	}
	session.bind_transceiver(bind, function (pdu) {
		say({event: 'bind_transceiver_resp', pdu: plain(pdu)});
		if (pdu.command_status !== 0) process.exit(1);
		session.submit_sm({
			source_addr: opts.source || '4911',
			destination_addr: opts.destination || '4922',
			short_message: opts.text || 'hello from npm',
			registered_delivery: wantReceipt ? 1 : 0,
		}, function (resp) {
			say({event: 'submit_sm_resp', pdu: plain(resp)});
			submitted = true;
			finish();
		});
	});
}

function options(args) {
	const opts = {};
	for (const a of args) {
		const i = a.indexOf('=');
		if (i > 0) opts[a.slice(0, i)] = a.slice(i + 1);
	}
	return opts;
}

const mode = process.argv[2];
if (mode === 'server') {
	server(options(process.argv.slice(3)));
} else if (mode === 'client') {
	client(parseInt(process.argv[3]), options(process.argv.slice(4)));
} else {
	process.stderr.write('usage: smpp-peer.js server [name=value ...] | client PORT [name=value ...]\n');
	process.exit(64);
}
