// The command line of the development servers: flags with a value ("--flag
// value" or "--flag=value") and switches without one, each given at most once;
// a mistake is said with the usage text and ends the process with exit code 2.

export class UsageError extends Error {}

/**
 * Reads argv (without node and the script) into `{ "--flag": "value",
 * "--switch": true }`, or `{ help: true }` when --help or -h is among them.
 */
export function readFlags(argv, { values, switches = [] }) {
  const raw = {};
  for (let i = 0; i < argv.length; i += 1) {
    let arg = argv[i];
    let value;
    const eq = arg.indexOf('=');
    if (arg.startsWith('--') && eq > 0) {
      value = arg.slice(eq + 1);
      arg = arg.slice(0, eq);
    }
    if (arg === '--help' || arg === '-h') return { help: true };
    if (switches.includes(arg) && value === undefined) {
      if (Object.hasOwn(raw, arg)) throw new UsageError(`${arg} given twice`);
      raw[arg] = true;
      continue;
    }
    if (!values.includes(arg)) throw new UsageError(`unknown argument: ${arg}`);
    if (value === undefined) {
      if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value`);
      value = argv[++i];
    }
    if (Object.hasOwn(raw, arg)) throw new UsageError(`${arg} given twice`);
    raw[arg] = value;
  }
  return raw;
}

/**
 * This process's options through `parse(argv, env)`: null after printing the
 * usage for --help; on a UsageError the message and the usage go to standard
 * error and the process ends with exit code 2.
 */
export function readCommandLine({ name, usage, parse }) {
  let options;
  try {
    options = parse(process.argv.slice(2), process.env);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`${name}: ${error.message}\n${usage}`);
    process.exit(2);
  }
  if (options.help) {
    process.stdout.write(usage);
    return null;
  }
  return options;
}
