// The test EPUB, shared by the browser tests and the command line's: a small EPUB 3 made with the
// zip tool.

import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";

const xhtml = (body) =>
  `<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE html>\n<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">` +
  `<head><title>t</title></head><body>${body}</body></html>`;

// A small EPUB 3 zipped by the zip tool: three chapters, titles from the navigation document, a
// cover, an entity, a script and a footnote link.
export function makeEpub(dir) {
  const root = join(dir, "book");
  const files = {
    mimetype: "application/epub+zip",
    "META-INF/container.xml":
      '<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles>' +
      '<rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>',
    "OEBPS/content.opf":
      '<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0"><metadata xmlns:dc="http://purl.org/dc/elements/1.1/">' +
      "<dc:title>The Salt Road</dc:title><dc:creator>Mara Quill</dc:creator><dc:language>en</dc:language></metadata><manifest>" +
      '<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>' +
      '<item id="cover" href="cover.png" media-type="image/png" properties="cover-image"/>' +
      '<item id="c1" href="one.xhtml" media-type="application/xhtml+xml"/><item id="c2" href="two.xhtml" media-type="application/xhtml+xml"/>' +
      '<item id="c3" href="three.xhtml" media-type="application/xhtml+xml"/></manifest>' +
      '<spine><itemref idref="c1"/><itemref idref="c2"/><itemref idref="c3"/></spine></package>',
    "OEBPS/nav.xhtml": xhtml(
      '<nav epub:type="toc"><ol><li><a href="one.xhtml">I. Departure</a></li><li><a href="two.xhtml">II. The Inn</a></li>' +
        '<li><a href="three.xhtml">III. Home</a></li></ol></nav>',
    ),
    "OEBPS/one.xhtml": xhtml(
      '<h1>One</h1><p>Tom &amp; Jerry left at dawn.</p><script>document.write("never read")</script>' +
        '<p>The road<a epub:type="noteref" href="#n1">1</a> was long.</p>',
    ),
    "OEBPS/two.xhtml": xhtml("<h1>Two</h1><p>The inn was warm.</p>"),
    "OEBPS/three.xhtml": xhtml("<h1>Three</h1><p>Home at last.</p>"),
  };
  for (const [name, content] of Object.entries(files)) {
    mkdirSync(dirname(join(root, name)), { recursive: true });
    writeFileSync(join(root, name), content);
  }
  // Any PNG will do for a cover: a one-pixel image made by ffmpeg.
  execFileSync("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "color=c=red:s=8x12", "-frames:v", "1", join(root, "OEBPS/cover.png")]);
  const epub = join(dir, "salt.epub");
  execFileSync("zip", ["-X", "-q", "-0", epub, "mimetype"], { cwd: root });
  execFileSync("zip", ["-X", "-q", "-r", epub, "META-INF", "OEBPS"], { cwd: root });
  return readFileSync(epub);
}
