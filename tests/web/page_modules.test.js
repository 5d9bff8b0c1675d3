// The shell fetches each page's imports beside the page's module from a list in index.html; a module
// missing from it would quietly cost a cold start a round of loads, and one listed but no longer
// imported a wasted request. The list must be the pages' import graph, read from the files. The
// same list names the style sheets a page shares with others: a page that builds the intake
// pieces without intake.css would show them unstyled.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const RESOURCES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../resources');
const JS = path.join(RESOURCES, 'static/js');
const STATIC_IMPORT = /^\s*(?:import|export)\s[^;]*?\sfrom\s+'([^']+)'|^\s*import\s+'([^']+)'/gms;

// Every module `name` imports statically, directly or through others (not itself).
function imports_of(name, seen = new Set()) {
  const source = fs.readFileSync(path.join(JS, name), 'utf8');
  for (const match of source.matchAll(STATIC_IMPORT)) {
    const target = path.posix.normalize(path.posix.join(path.posix.dirname(name), match[1] || match[2]));
    if (seen.has(target)) continue;
    seen.add(target);
    imports_of(target, seen);
  }
  return seen;
}

test('each page lists exactly the modules it imports', () => {
  const html = fs.readFileSync(path.join(RESOURCES, 'templates/index.html'), 'utf8');
  const PAGE_MODULES = JSON.parse(html.match(/<script type="application\/json" id="qb-page-modules">([^<]*)</)[1]);
  const app = fs.readFileSync(path.join(JS, 'app.js'), 'utf8');
  const routes = [...app.matchAll(/path: '([a-z_]+)'.*?import\('\.\/pages\/([a-z_]+)\.js'\)/g)];
  assert.ok(routes.length >= 12, 'the routes of app.js are read');
  assert.deepEqual(Object.keys(PAGE_MODULES).sort(), routes.map((r) => r[1]).sort());
  for (const [, route, file] of routes) {
    const wanted = [...imports_of(`pages/${file}.js`)].sort();
    assert.deepEqual([...PAGE_MODULES[route].modules].sort(), wanted, route);
    const styles = PAGE_MODULES[route].styles || [];
    for (const sheet of [route, ...styles]) {
      assert.ok(fs.existsSync(path.join(RESOURCES, `static/css/${sheet}.css`)), `${route}: css/${sheet}.css`);
    }
    const sources = [`pages/${file}.js`, ...wanted].map((name) => fs.readFileSync(path.join(JS, name), 'utf8'));
    const builds_intake = sources.some((source) => /['" ]imp-(table|source|drop|progress)\b/.test(source));
    assert.equal(styles.includes('intake'), builds_intake, `${route}: intake.css`);
  }
});
