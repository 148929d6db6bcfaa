// Packs PNG images into one Windows icon file (.ico): a directory of entries, each
// image stored as PNG (which Windows takes in icons since Vista), 32 bits per pixel.
//   node make-ico.mjs OUT.ico IMAGE.png...
import { readFileSync, writeFileSync } from 'node:fs';

const [out, ...inputs] = process.argv.slice(2);
if (!out || inputs.length === 0) {
  console.error('usage: make-ico.mjs OUT.ico IMAGE.png...');
  process.exit(2);
}

const images = inputs.map((path) => {
  const png = readFileSync(path);
  if (png.readUInt32BE(0) !== 0x89504e47 || png.toString('latin1', 12, 16) !== 'IHDR') {
    throw new Error(`${path}: not a PNG image`);
  }
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const depth = png[24];
  const colour = png[25];
  // 8 bits per channel, RGBA: the 32-bit images the icon group promises.
  if (depth !== 8 || colour !== 6) throw new Error(`${path}: not an 8-bit RGBA image`);
  if (width !== height || width < 1 || width > 256) throw new Error(`${path}: not a square of at most 256 pixels`);
  return { png, size: width };
}).sort((a, b) => a.size - b.size);

const header = Buffer.alloc(6 + 16 * images.length);
header.writeUInt16LE(0, 0);  // reserved
header.writeUInt16LE(1, 2);  // type: icon
header.writeUInt16LE(images.length, 4);
let offset = header.length;
images.forEach(({ png, size }, i) => {
  const entry = 6 + 16 * i;
  header[entry] = size === 256 ? 0 : size;      // 0 means 256
  header[entry + 1] = size === 256 ? 0 : size;
  header[entry + 2] = 0;                        // no palette
  header[entry + 3] = 0;
  header.writeUInt16LE(1, entry + 4);           // colour planes
  header.writeUInt16LE(32, entry + 6);          // bits per pixel
  header.writeUInt32LE(png.length, entry + 8);
  header.writeUInt32LE(offset, entry + 12);
  offset += png.length;
});
writeFileSync(out, Buffer.concat([header, ...images.map((image) => image.png)]));
