// The tab icon: a red record dot on a black square, 16 × 16, written as an
// ICO holding one 32-bit bitmap, so no binary file lives in the source.
export function favicon() {
  const size = 16;
  const header = Buffer.alloc(6 + 16);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2); // icon
  header.writeUInt16LE(1, 4); // one image
  const pixels = Buffer.alloc(size * size * 4);
  const mask = Buffer.alloc(size * 4); // 1-bit AND mask, rows padded to 32 bits
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const dx = x - 7.5, dy = y - 7.5;
      const dot = dx * dx + dy * dy <= 20;
      const i = (y * size + x) * 4; // rows bottom-up, BGRA; symmetric, so order is moot
      pixels[i] = 0;
      pixels[i + 1] = 0;
      pixels[i + 2] = dot ? 255 : 0;
      pixels[i + 3] = 255;
    }
  }
  const info = Buffer.alloc(40);
  info.writeUInt32LE(40, 0);
  info.writeInt32LE(size, 4);
  info.writeInt32LE(size * 2, 8); // colour rows + mask rows
  info.writeUInt16LE(1, 12);
  info.writeUInt16LE(32, 14);
  info.writeUInt32LE(pixels.length + mask.length, 20);
  const image = Buffer.concat([info, pixels, mask]);
  header.writeUInt8(size, 6);
  header.writeUInt8(size, 7);
  header.writeUInt16LE(1, 10); // planes
  header.writeUInt16LE(32, 12); // bits per pixel
  header.writeUInt32LE(image.length, 14);
  header.writeUInt32LE(6 + 16, 18);
  return Buffer.concat([header, image]);
}
