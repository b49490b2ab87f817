// The drawable rectangle of a printer's media in its dots: no agent needed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { drawableArea } from '../quillmar-agent.js';

// As printerDetails() gives them for a LabelWriter 450 and a Zebra at 203 dpi.
const dymo = {
  media: 'custom_58.76x101.6mm_58.76x101.6mm',
  resolution: { x: 300, y: 300 },
  resolutionSupported: [{ x: 300, y: 300 }, { x: 300, y: 600 }],
  mediaSizes: [{ media: 'custom_58.76x101.6mm_58.76x101.6mm', width: 5876, height: 10160,
    margins: { top: 593, right: 102, bottom: 152, left: 144 } }],
};
const zebra = {
  media: 'na_index-4x6_4x6in',
  resolutionSupported: [{ x: 203, y: 203 }],
  mediaSizes: [{ media: 'na_index-4x6_4x6in', width: 10160, height: 15240 },
    { media: 'oe_2x1-label_2x1in', width: 5080, height: 2540,
      margins: { top: 0, right: 0, bottom: 0, left: 0 } }],
};

describe('drawableArea', () => {
  const cases = [
    { name: 'the default media, inside its margins rounded inwards', printer: dymo,
      want: { media: dymo.media, resolution: { x: 300, y: 300 }, width: 694, height: 1200,
        area: { x: 18, y: 71, width: 694 - 18 - 13, height: 1200 - 71 - 18 } } },
    { name: 'without a default resolution, the first supported; no margins, all of it',
      printer: zebra,
      want: { media: zebra.media, resolution: { x: 203, y: 203 }, width: 812, height: 1218,
        area: { x: 0, y: 0, width: 812, height: 1218 } } },
    { name: 'a media named', printer: zebra, media: 'oe_2x1-label_2x1in',
      want: { media: 'oe_2x1-label_2x1in', resolution: { x: 203, y: 203 }, width: 406,
        height: 203, area: { x: 0, y: 0, width: 406, height: 203 } } },
    { name: 'a media the printer does not describe', printer: zebra, media: 'iso_a4_210x297mm',
      want: null },
    { name: 'a printer that tells no sizes (a raw queue)', printer: { media: '' }, want: null },
    { name: 'a printer that tells no resolution', printer: { ...zebra, resolutionSupported: [] },
      want: null },
  ];
  for (const { name, printer, media, want } of cases) {
    test(name, () => assert.deepEqual(drawableArea(printer, media), want));
  }
});
