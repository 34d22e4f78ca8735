// The second peer of the NATS event-bus tests, on the official NATS client:
//   node nats_peer.mjs publish URL SUBJECT PAYLOAD      one JetStream publish, awaits the ack
//   node nats_peer.mjs read URL STREAM SUBJECT COUNT    prints COUNT stored payloads, one per line
//   node nats_peer.mjs consumers URL STREAM             prints the stream's consumer names (JSON)
//   node nats_peer.mjs publish-many URL SUBJECT COUNT IN_FLIGHT PAYLOAD
//                                                       COUNT acknowledged publishes with IN_FLIGHT
//                                                       awaiting at once (bench/event_bus_publish.py);
//                                                       prints the milliseconds they took
//   node nats_peer.mjs drain URL STREAM SUBJECT COUNT   consumes COUNT stored events through a durable
//                                                       consumer, acknowledging each; prints the
//                                                       milliseconds from creating the consumer to
//                                                       the last acknowledgement
import { connect } from "@nats-io/transport-node";
import { jetstream, jetstreamManager } from "@nats-io/jetstream";

const [command, url, ...rest] = process.argv.slice(2);
const nc = await connect({ servers: url });
try {
  if (command === "publish") {
    const [subject, payload] = rest;
    const ack = await jetstream(nc).publish(subject, new TextEncoder().encode(payload));
    console.log(JSON.stringify({ stream: ack.stream, seq: ack.seq }));
  } else if (command === "read") {
    const [stream, subject, count] = rest;
    // An ephemeral pull consumer of its own (filter_subject: servers before 2.10).
    const jsm = await jetstreamManager(nc);
    const info = await jsm.consumers.add(stream, {
      ack_policy: "none", deliver_policy: "all", filter_subject: subject, inactive_threshold: 60_000_000_000,
    });
    const consumer = await jetstream(nc).consumers.get(stream, info.name);
    const messages = await consumer.consume();
    let seen = 0;
    for await (const m of messages) {
      console.log(m.string());
      if (++seen === Number(count)) break;
    }
    await jsm.consumers.delete(stream, info.name);
  } else if (command === "drain") {
    const [stream, subject, count] = rest;
    const jsm = await jetstreamManager(nc);
    const start = performance.now();
    const info = await jsm.consumers.add(stream, {
      durable_name: `npm-drain-${process.pid}`, ack_policy: "explicit", deliver_policy: "all", filter_subject: subject,
    });
    const consumer = await jetstream(nc).consumers.get(stream, info.name);
    const messages = await consumer.consume();
    let seen = 0;
    for await (const m of messages) {
      JSON.parse(m.string());
      m.ack();
      if (++seen === Number(count)) break;
    }
    await nc.flush();
    console.log((performance.now() - start).toFixed(1));
    await jsm.consumers.delete(stream, info.name);
  } else if (command === "publish-many") {
    const [subject, count, inFlight, payload] = rest;
    const js = jetstream(nc);
    const data = new TextEncoder().encode(payload);
    await js.publish(subject, data);  // the stream's first lookup is not timed
    let next = 0;
    const start = performance.now();
    const lane = async () => {
      while (next < Number(count)) {
        next++;
        await js.publish(subject, data);
      }
    };
    await Promise.all(Array.from({ length: Number(inFlight) }, lane));
    console.log((performance.now() - start).toFixed(1));
  } else if (command === "consumers") {
    const [stream] = rest;
    const names = [];
    for await (const info of (await jetstreamManager(nc)).consumers.list(stream)) names.push(info.name);
    console.log(JSON.stringify(names));
  } else {
    throw new Error(`unknown command ${command}`);
  }
} finally {
  await nc.close();
}
