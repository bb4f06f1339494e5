// Reads a device's name with the independent aes70 controller library, to prove the
// emulator (and so our codec) speaks OCP.1 the way other implementations do.
//
// usage: node read-device-name.mjs AES70_SRC_DIR HOST PORT
// Prints the name on stdout; anything else goes to stderr. Exits non-zero on failure.
//
// AES70_SRC_DIR holds the package's ES-module sources (node_modules/aes70/src) in a
// folder marked "type": "module": its CommonJS build cannot encode strings.

import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [srcDir, host, port] = process.argv.slice(2);
if (!srcDir || !host || !port) {
  console.error('usage: node read-device-name.mjs AES70_SRC_DIR HOST PORT');
  process.exit(2);
}

const watchdog = setTimeout(() => {
  console.error('interop: no answer within 30 s');
  process.exit(1);
}, 30000);

const load = (file) => import(pathToFileURL(path.join(srcDir, file)).href);
const { TCPConnection } = await load('controller/TCP.js');
const { RemoteDevice, RemoteError } = await load('Controller.js');
const { KeepAlive, encodeMessage } = await load('OCA.js');
const { OcaStatus } = await load('Types.js');

const connection = await TCPConnection.connect({ host, port: Number(port) });
// The library hands the whole backing ArrayBuffer of each chunk to its decoder, which
// reads from offset 0; give it a copy holding exactly the bytes received.
connection.socket.removeAllListeners('data');
connection.socket.on('data', (chunk) => {
  connection.read(chunk.buffer.slice(chunk.byteOffset, chunk.byteOffset + chunk.byteLength));
});

// Record keep-alives the device sends back.
const keepAlives = [];
const incoming = connection.incoming.bind(connection);
connection.incoming = (messages) => {
  for (const m of messages) if (m instanceof KeepAlive) keepAlives.push(m.time);
  incoming(messages);
};

const device = new RemoteDevice(connection);
let failed = false;
const check = (ok, what) => {
  if (!ok) {
    console.error('interop: ' + what);
    failed = true;
  }
};

try {
  const name = await device.DeviceManager.GetDeviceName();

  // A method the emulator does not implement must come back as that status.
  try {
    await device.DeviceManager.GetModelDescription();
    check(false, 'GetModelDescription unexpectedly succeeded');
  } catch (e) {
    check(RemoteError.check_status(e, OcaStatus.NotImplemented), 'GetModelDescription failed with ' + e);
  }

  // Both keep-alive forms: whole seconds go as 2 bytes, anything else as 4 bytes of ms.
  connection.send(encodeMessage(new KeepAlive(2000)));
  connection.send(encodeMessage(new KeepAlive(1500)));
  await device.DeviceManager.GetDeviceName();  // answered after both keep-alives
  check(JSON.stringify(keepAlives) === '[2000,1500]', 'keep-alives echoed as ' + JSON.stringify(keepAlives));

  console.log(name);
} catch (e) {
  console.error('interop: ' + e);
  failed = true;
} finally {
  clearTimeout(watchdog);
  device.close();
}
process.exit(failed ? 1 : 0);
