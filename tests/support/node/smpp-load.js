// Load peers for the daemon's benchmark and its crash runs, built on the npm smpp package.
//   node smpp-load.js smsc [log=1]            fake SMSC; every submit_sm gets a message id and,
//                                             when asked for, an SMPP 3.4 receipt at once;
//                                             sessions=1 reports each bind and unbind
//   node smpp-load.js batch PORT [options]    sends n messages keeping `window` unanswered and
//                                             waits for every response and receipt
//   node smpp-load.js steady PORT [options]   sends n numbered messages, binding again whenever
//                                             the session drops (the gateway is being killed)
//   node smpp-load.js receive PORT [options] binds as a receiver and answers deliver_sm until n
//                                             came; elapsed_ms from the bind to the n-th
//   node smpp-load.js ticker PORT [options]   one session that submits a message every
//                                             `interval` ms, n times, and reports a lost session
// Lines on stdout are JSON, except the hot ones of the steady client ("A <seq>" for a
// submit_sm_resp with status 0, "R <seq> <status>" for one with another) and of a logging
// SMSC ("S <text>" for every submit_sm), which stay short because there are thousands of them.
// Options, as name=value: system_id, password, n, window, receipts (1: ask for receipts and wait
// for them), timeout (ms), prefix, interval, stopfile (the steady client ends once it exists),
// rate (the steady client's messages a second); the SMSC's port (default: chosen by the system)
// and holdfile (while that file exists the SMSC answers nothing: each submit's answer and
// receipt wait until it is gone).
// The steady client with receipts=1 asks for a receipt of every message and says of each one
// it gets "D <seq>", or "U <message id>" for one whose message it was never told was taken.
'use strict';
const fs = require('fs');
const smpp = require('smpp');

function say(obj) {
	process.stdout.write(JSON.stringify(obj) + '\n');
}

function options(args) {
	const opts = {};
	for (const a of args) {
		const i = a.indexOf('=');
		if (i > 0) opts[a.slice(0, i)] = a.slice(i + 1);
	}
	return opts;
}

function text(m) {
	if (Buffer.isBuffer(m)) return m.toString('latin1');
	if (m && typeof m === 'object' && m.message !== undefined) return text(m.message);
	return String(m);
}

function smsc(opts) {
	const log = opts.log === '1';
	let nextId = 0x100000;
	let submits = 0;
	const held = [];
	const holding = () => opts.holdfile && fs.existsSync(opts.holdfile);
	if (opts.holdfile) {
		setInterval(function () {
			if (holding()) return;
			for (const send of held.splice(0)) {
				try { send(); } catch (e) { /* the session went meanwhile */ }
			}
		}, 50);
	}
	const srv = smpp.createServer(function (session) {
		for (const cmd of ['bind_transceiver', 'bind_transmitter', 'bind_receiver']) {
			session.on(cmd, function (pdu) {
				if (opts.sessions === '1') say({event: 'bind'});
				session.send(pdu.response({system_id: 'loadsmsc'}));
			});
		}
		session.on('submit_sm', function (pdu) {
			const id = (nextId++).toString(16).toUpperCase();
			submits++;
			if (log) process.stdout.write('S ' + text(pdu.short_message) + '\n');
			// delay=<ms> holds each answer back, so that a small window on the other side fills.
			const delay = parseInt(opts.delay || '0');
			const answer = pdu.response({message_id: id});
			const hold = holding();
			if (hold)
				held.push(function () { session.send(answer); });
			else if (delay > 0)
				setTimeout(function () { session.send(answer); }, delay);
			else
				session.send(answer);
			if (pdu.registered_delivery & 1) {
				const receipt = {
					source_addr: pdu.destination_addr,
					destination_addr: pdu.source_addr,
					esm_class: 4,
					short_message: 'id:' + id + ' sub:001 dlvrd:001 submit date:2311142213 ' +
						'done date:2311142214 stat:DELIVRD err:000 text:',
					receipted_message_id: id,
					message_state: 2,
				};
				if (hold)
					held.push(function () { session.deliver_sm(receipt); });
				else
					session.deliver_sm(receipt);
			}
		});
		session.on('enquire_link', function (pdu) {
			session.send(pdu.response());
		});
		session.on('unbind', function (pdu) {
			if (opts.sessions === '1') say({event: 'unbind'});
			session.send(pdu.response());
			session.close();
		});
		session.on('error', function () {});
	});
	srv.listen(parseInt(opts.port || '0'), '127.0.0.1', function () {
		say({event: 'listening', port: srv.address().port});
	});
	process.on('SIGTERM', function () {
		say({event: 'smsc_done', submits: submits});
		process.exit(0);
	});
}

function percentile(values, p) {
	if (values.length === 0) return -1;
	const s = Float64Array.from(values).sort();
	return s[Math.min(s.length - 1, Math.floor(p * s.length))];
}

function ms(t) {
	return Number(t) / 1e6;
}

// One bound session, n messages, a fixed window; the figures of the run on one line.
function batch(port, opts) {
	const n = parseInt(opts.n || '1000');
	const window = parseInt(opts.window || '20');
	const receipts = opts.receipts === '1';
	const timeout = parseInt(opts.timeout || '120000');
	const session = smpp.connect({url: 'smpp://127.0.0.1:' + port, auto_enquire_link_period: 0});
	const sentAt = new Array(n);
	const respLat = [], dlrLat = [];
	const byId = new Map();    // message id -> index, until its receipt came
	const early = new Map();   // receipt that came before its response: id -> time
	let sent = 0, acked = 0, failed = 0, dlrs = 0, start = 0n, ended = false;

	function finish(why) {
		if (ended) return;
		ended = true;
		const elapsed = ms(process.hrtime.bigint() - start);
		say({event: 'done', why: why, sent: sent, acked: acked, failed: failed, receipts: dlrs,
			elapsed_ms: elapsed, resp_p50: percentile(respLat, 0.5), resp_p99: percentile(respLat, 0.99),
			dlr_p50: percentile(dlrLat, 0.5), dlr_p99: percentile(dlrLat, 0.99)});
		session.unbind(function () {
			session.close();
			process.exit(0);
		});
		setTimeout(function () { process.exit(0); }, 2000);
	}
	function check() {
		if (acked + failed === n && (!receipts || dlrs === acked)) finish('complete');
	}
	function receipt(id, now) {
		const i = byId.get(id);
		if (i === undefined) {
			early.set(id, now);
			return;
		}
		byId.delete(id);
		dlrLat.push(ms(now - sentAt[i]));
		dlrs++;
	}
	function next() {
		while (sent < n && sent - acked - failed < window) {
			const i = sent++;
			sentAt[i] = process.hrtime.bigint();
			session.submit_sm({
				source_addr: '4911', destination_addr: '4922' + (i % 1000),
				short_message: (opts.prefix || 'b') + i, registered_delivery: receipts ? 1 : 0,
			}, function (resp) {
				const now = process.hrtime.bigint();
				if (resp.command_status !== 0) {
					failed++;
				} else {
					acked++;
					respLat.push(ms(now - sentAt[i]));
					if (receipts) {
						byId.set(resp.message_id, i);
						const e = early.get(resp.message_id);
						if (e !== undefined) {
							early.delete(resp.message_id);
							receipt(resp.message_id, e);
						}
					}
				}
				next();
				check();
			});
		}
	}
	session.on('deliver_sm', function (pdu) {
		session.send(pdu.response());
		const m = /id:(\S+)/.exec(text(pdu.short_message));
		const id = pdu.receipted_message_id || (m && m[1]);
		if (id) receipt(String(id), process.hrtime.bigint());
		check();
	});
	session.on('error', function (e) {
		say({event: 'error', error: String(e && e.message || e)});
		process.exit(2);
	});
	session.bind_transceiver({system_id: opts.system_id || 'bench', password: opts.password || 'pw'},
		function (pdu) {
			if (pdu.command_status !== 0) {
				say({event: 'bind_failed', status: pdu.command_status});
				process.exit(1);
			}
			start = process.hrtime.bigint();
			setTimeout(function () { finish('timeout'); }, timeout);
			next();
		});
}

// A receiver draining what the gateway queued for it: n deliver_sm, each answered at once.
function receive(port, opts) {
	const n = parseInt(opts.n || '1000');
	const timeout = parseInt(opts.timeout || '120000');
	const session = smpp.connect({url: 'smpp://127.0.0.1:' + port, auto_enquire_link_period: 0});
	let got = 0, start = 0n, ended = false;
	function finish(why) {
		if (ended) return;
		ended = true;
		say({event: 'done', why: why, received: got, elapsed_ms: ms(process.hrtime.bigint() - start)});
		session.unbind(function () {
			session.close();
			process.exit(0);
		});
		setTimeout(function () { process.exit(0); }, 2000);
	}
	session.on('deliver_sm', function (pdu) {
		session.send(pdu.response());
		if (++got >= n) finish('complete');
	});
	session.on('error', function (e) {
		say({event: 'error', error: String(e && e.message || e)});
		process.exit(2);
	});
	session.bind_receiver({system_id: opts.system_id || 'bench', password: opts.password || 'pw'},
		function (pdu) {
			if (pdu.command_status !== 0) {
				say({event: 'bind_failed', status: pdu.command_status});
				process.exit(1);
			}
			start = process.hrtime.bigint();
			setTimeout(function () { finish('timeout'); }, timeout);
		});
}

// Numbered messages through a gateway that dies and comes back: unanswered messages are given
// up (their fate is unknown), every answered one must arrive at the SMSC once.
function steady(port, opts) {
	const n = parseInt(opts.n || '1000');
	const window = parseInt(opts.window || '10');
	const rate = parseInt(opts.rate || '0');
	const receipts = opts.receipts === '1';
	const taken = new Map();  // message id -> seq, for the receipts
	const started = Date.now();
	let seq = 0, acked = 0, binds = 0, stopping = false, waiting = false;
	function done() {
		say({event: 'steady_done', sent: seq, acked: acked, binds: binds});
		process.exit(0);
	}
	// The run ends early once the stop file exists (what is still unanswered is waited for).
	if (opts.stopfile) {
		setInterval(function () {
			if (!stopping && fs.existsSync(opts.stopfile)) {
				stopping = true;
				setTimeout(done, 5000);  // answers that never come are given up
			}
		}, 100);
	}
	function connect() {
		let alive = true, outstanding = 0;
		const session = smpp.connect({url: 'smpp://127.0.0.1:' + port, auto_enquire_link_period: 0});
		function lost() {
			if (!alive) return;
			alive = false;
			try { session.destroy(); } catch (e) {}
			setTimeout(connect, 100);
		}
		function next() {
			// rate=<messages a second> keeps the client below what the far end can take, so
			// that a long run leaves no backlog behind it.
			if (!alive || stopping) return;
			if (rate > 0 && seq >= rate * (Date.now() - started) / 1000) {
				if (!waiting) {
					waiting = true;
					setTimeout(function () { waiting = false; next(); }, 10);
				}
				return;
			}
			while (alive && !stopping && seq < n && outstanding < window &&
					(rate <= 0 || seq < rate * (Date.now() - started) / 1000)) {
				const s = seq++;
				outstanding++;
				session.submit_sm({source_addr: '4911', destination_addr: '4922',
					short_message: (opts.prefix || 'd') + s,
					registered_delivery: receipts ? 1 : 0}, function (resp) {
					outstanding--;
					if (resp.command_status === 0) {
						acked++;
						if (receipts) taken.set(String(resp.message_id), s);
						process.stdout.write('A ' + s + '\n');
					} else {
						// A refusal: the gateway said it did not take the message.
						process.stdout.write('R ' + s + ' ' + resp.command_status + '\n');
					}
					if ((stopping || seq >= n) && outstanding === 0) done();
					next();
				});
			}
		}
		session.on('error', lost);
		session.on('close', lost);
		session.on('deliver_sm', function (pdu) {
			session.send(pdu.response());
			if (!receipts) return;
			const m = /id:(\S+)/.exec(text(pdu.short_message));
			const id = String(pdu.receipted_message_id || (m && m[1]) || '');
			if (taken.has(id))
				process.stdout.write('D ' + taken.get(id) + '\n');
			else
				process.stdout.write('U ' + id + '\n');
		});
		session.bind_transceiver({system_id: opts.system_id || 'bench', password: opts.password || 'pw'},
			function (pdu) {
				if (pdu.command_status !== 0) return lost();
				binds++;
				if (stopping || seq >= n) done();
				next();
			});
	}
	connect();
}

function ticker(port, opts) {
	const n = parseInt(opts.n || '10');
	const interval = parseInt(opts.interval || '200');
	const session = smpp.connect({url: 'smpp://127.0.0.1:' + port, auto_enquire_link_period: 0});
	let i = 0, closing = false;
	session.on('error', function (e) {
		say({event: 'error', error: String(e && e.message || e)});
	});
	session.on('close', function () {
		if (!closing) say({event: 'close'});
		process.exit(closing ? 0 : 3);
	});
	session.on('deliver_sm', function (pdu) { session.send(pdu.response()); });
	function tick() {
		if (i >= n) {
			closing = true;
			session.unbind(function () { session.close(); });
			return;
		}
		const k = i++;
		session.submit_sm({source_addr: '4911', destination_addr: '4922', short_message: 't' + k},
			function (resp) {
				say({event: 'resp', i: k, status: resp.command_status});
				setTimeout(tick, interval);
			});
	}
	session.bind_transceiver({system_id: opts.system_id || 'bench', password: opts.password || 'pw'},
		function (pdu) {
			say({event: 'bound', status: pdu.command_status});
			if (pdu.command_status !== 0) process.exit(1);
			tick();
		});
}

const mode = process.argv[2];
if (mode === 'smsc') {
	smsc(options(process.argv.slice(3)));
} else if (mode === 'batch') {
	batch(parseInt(process.argv[3]), options(process.argv.slice(4)));
} else if (mode === 'receive') {
	receive(parseInt(process.argv[3]), options(process.argv.slice(4)));
} else if (mode === 'ticker') {
	ticker(parseInt(process.argv[3]), options(process.argv.slice(4)));
} else if (mode === 'steady') {
	steady(parseInt(process.argv[3]), options(process.argv.slice(4)));
} else {
	process.stderr.write('usage: smpp-load.js smsc [log=1] | batch PORT [..] | steady PORT [..]\n');
	process.exit(64);
}
