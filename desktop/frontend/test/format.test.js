import { expect, it } from 'vitest';
import { formatBytes } from '../src/lib/format.js';

it.each([
  [0, '0 Bytes'],
  [1, '1 Bytes'],
  [1023, '1023 Bytes'],
  [1024, '1 KB'],
  [1536, '1.5 KB'],
  [1126, '1.1 KB'],
  [1234567, '1.18 MB'],
  [5 * 1024 ** 3, '5 GB'],
  [1024 ** 8, '1 YB'],
  [1024 ** 9, '1024 YB'],
  [-5, '0 Bytes'],
  [Number.NaN, '0 Bytes'],
  [undefined, '0 Bytes'],
])('formatBytes(%j) is %j', (bytes, text) => {
  expect(formatBytes(bytes)).toBe(text);
});
