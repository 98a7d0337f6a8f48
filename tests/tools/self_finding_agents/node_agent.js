#!/usr/bin/env node
// An agent as node engines are written: it requires a module beside it and
// starts a copy of itself by its own path, notes what it saw, then runs the
// fake agent beside it with its own standard streams and ends with it.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const neighbour = require('./neighbour.js');

if (process.argv[2] === '--copy') {
  process.stdout.write(neighbour.greeting + '\n');
  process.exit(0);
}

const copy = childProcess.spawnSync(process.execPath, [__filename, '--copy'], {encoding: 'utf8'});
fs.writeFileSync(path.join(process.env.FAKE_AGENT_DIR, `self-${process.pid}.json`),
                 JSON.stringify({file: __filename, argv0: process.argv[1], copy: `${copy.stdout}${copy.stderr}`}));
const agent = childProcess.spawn('/usr/bin/python3', [path.join(__dirname, 'fake_agent.py')], {stdio: 'inherit'});
agent.on('exit', (code) => process.exit(code === null ? 1 : code));
