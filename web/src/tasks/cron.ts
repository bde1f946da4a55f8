// Cron presets and a plain-words description of an expression in the
// user's language. Common shapes are described; anything else is shown as
// a custom schedule (the server checks every expression when it is saved).
import type { Locale } from '../i18n';

export interface Preset {
  expr: string;
  en: string;
  zh: string;
}

export const presets: Preset[] = [
  { expr: '*/30 * * * *', en: 'Every 30 minutes', zh: '每 30 分钟' },
  { expr: '0 * * * *', en: 'Every hour', zh: '每小时' },
  { expr: '0 9 * * *', en: 'Every day at 09:00', zh: '每天 09:00' },
  { expr: '0 9 * * 1-5', en: 'Weekdays at 09:00', zh: '工作日 09:00' },
  { expr: '0 9 * * 1', en: 'Every Monday at 09:00', zh: '每周一 09:00' },
  { expr: '0 9 1 * *', en: 'First day of the month at 09:00', zh: '每月 1 日 09:00' },
];

const dayNames = {
  en: ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'],
  zh: ['周日', '周一', '周二', '周三', '周四', '周五', '周六'],
};
const monthNames = {
  en: ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'],
  zh: ['1 月', '2 月', '3 月', '4 月', '5 月', '6 月', '7 月', '8 月', '9 月', '10 月', '11 月', '12 月'],
};
const shortDays = ['sun', 'mon', 'tue', 'wed', 'thu', 'fri', 'sat'];
const shortMonths = ['jan', 'feb', 'mar', 'apr', 'may', 'jun', 'jul', 'aug', 'sep', 'oct', 'nov', 'dec'];

const isNum = (s: string) => /^\d+$/.test(s);
const pad = (n: number) => String(n).padStart(2, '0');

function num(s: string, names?: string[], offset = 0): number | undefined {
  if (isNum(s)) return Number(s);
  const i = names?.indexOf(s.toLowerCase()) ?? -1;
  return i >= 0 ? i + offset : undefined;
}

// A list of single values and ranges without steps, as numbers; undefined
// for anything else.
function values(field: string, min: number, max: number, names?: string[], offset = 0): number[] | undefined {
  const out: number[] = [];
  for (const part of field.split(',')) {
    const [a, b, ...rest] = part.split('-');
    if (rest.length || a === undefined) return undefined;
    const lo = num(a, names, offset);
    const hi = b === undefined ? lo : num(b, names, offset);
    if (lo === undefined || hi === undefined || lo < min || hi > max || lo > hi) return undefined;
    for (let v = lo; v <= hi; v++) out.push(v);
  }
  return [...new Set(out)].sort((a, b) => a - b);
}

function every(d: string, zh: boolean): string | undefined {
  const m = /^(\d+)(s|m|h)$/.exec(d.trim()) ?? /^(\d+)h(\d+)m$/.exec(d.trim());
  if (!m) return undefined;
  if (m[2] && isNum(m[2])) {
    return zh ? `每 ${m[1]} 小时 ${m[2]} 分钟` : `Every ${m[1]} h ${m[2]} min`;
  }
  const n = Number(m[1]);
  const unit = { s: zh ? '秒' : n === 1 ? 'second' : 'seconds', m: zh ? '分钟' : n === 1 ? 'minute' : 'minutes', h: zh ? '小时' : n === 1 ? 'hour' : 'hours' }[
    m[2] as 's' | 'm' | 'h'
  ];
  return zh ? `每 ${n} ${unit}` : `Every ${n} ${unit}`;
}

function joinList(items: string[], zh: boolean): string {
  if (zh) return items.join('、');
  if (items.length <= 2) return items.join(' and ');
  return `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}

// The description, or undefined when the shape is not a common one.
export function describeCron(exprIn: string, locale: Locale): string | undefined {
  const zh = locale === 'zh';
  let expr = exprIn.trim();
  let zone = '';
  const tz = /^(CRON_TZ|TZ)=(\S+)\s+(.*)$/.exec(expr);
  if (tz) {
    zone = tz[2]!;
    expr = tz[3]!.trim();
  }
  const withZone = (s: string | undefined) => (s && zone ? `${s} (${zone})` : s);
  const desc: Record<string, [string, string]> = {
    '@hourly': ['Every hour', '每小时'],
    '@daily': ['Every day at 00:00', '每天 00:00'],
    '@midnight': ['Every day at 00:00', '每天 00:00'],
    '@weekly': ['Every Sunday at 00:00', '每周日 00:00'],
    '@monthly': ['First day of the month at 00:00', '每月 1 日 00:00'],
    '@yearly': ['Every year on 1 January at 00:00', '每年 1 月 1 日 00:00'],
    '@annually': ['Every year on 1 January at 00:00', '每年 1 月 1 日 00:00'],
  };
  if (desc[expr]) return withZone(desc[expr]![zh ? 1 : 0]);
  if (expr.startsWith('@every ')) return every(expr.slice(7), zh);
  const f = expr.split(/\s+/);
  if (f.length !== 5) return undefined;
  const [mi, h, dom, mon, dow] = f as [string, string, string, string, string];
  const star = (s: string) => s === '*' || s === '?';

  // Minute steps and plain "every minute / hour".
  if (star(h) && star(dom) && star(mon) && star(dow)) {
    if (star(mi)) return withZone(zh ? '每分钟' : 'Every minute');
    const step = /^\*\/(\d+)$/.exec(mi);
    if (step) return withZone(zh ? `每 ${step[1]} 分钟` : `Every ${step[1]} minutes`);
    if (isNum(mi) && Number(mi) <= 59)
      return withZone(zh ? `每小时第 ${Number(mi)} 分钟` : `Every hour at minute ${Number(mi)}`);
    return undefined;
  }
  if (!isNum(mi) || Number(mi) > 59) return undefined;
  const hStep = /^\*\/(\d+)$/.exec(h);
  if (hStep && star(dom) && star(mon) && star(dow))
    return withZone(zh ? `每 ${hStep[1]} 小时（第 ${Number(mi)} 分钟）` : `Every ${hStep[1]} hours at minute ${Number(mi)}`);
  const hours = values(h, 0, 23);
  if (!hours || hours.length > 6) return undefined;
  const times = joinList(
    hours.map((x) => `${pad(x)}:${pad(Number(mi))}`),
    zh,
  );
  const days = star(dow) ? undefined : values(dow, 0, 6, shortDays);
  const doms = star(dom) ? undefined : values(dom, 1, 31);
  const months = star(mon) ? undefined : values(mon, 1, 12, shortMonths, 1);
  if ((!star(dow) && !days) || (!star(dom) && !doms) || (!star(mon) && !months)) return undefined;
  const monthText = months ? joinList(months.map((m) => monthNames[zh ? 'zh' : 'en'][m - 1]!), zh) : '';
  let when: string;
  if (days && doms) {
    const d = joinList(days.map((x) => dayNames[zh ? 'zh' : 'en'][x]!), zh);
    when = zh ? `每月 ${doms.join('、')} 日及每${d}` : `On day ${joinList(doms.map(String), zh)} of the month and every ${d}`;
  } else if (days) {
    const set = days.join(',');
    if (set === '1,2,3,4,5') when = zh ? '工作日' : 'Weekdays';
    else if (set === '0,6') when = zh ? '周末' : 'Weekends';
    else when = zh ? `每${joinList(days.map((x) => dayNames.zh[x]!), zh)}` : `Every ${joinList(days.map((x) => dayNames.en[x]!), zh)}`;
  } else if (doms) {
    when = zh ? `每月 ${doms.join('、')} 日` : `On day ${joinList(doms.map(String), zh)} of the month`;
  } else {
    when = zh ? '每天' : 'Every day';
  }
  if (months) when = zh ? `${monthText}${when === '每天' ? '每天' : when}` : `${when} in ${monthText}`;
  return withZone(zh ? `${when} ${times}` : `${when} at ${times}`);
}

// ---- Checking an expression as it is typed ----
// The same grammar and the same words as the server's parser, so a fault is
// shown while the user types instead of after Create. Time-zone names are
// left to the server (the browser does not know its zone database).

interface Bounds {
  min: number;
  max: number;
  names?: string[];
}
const fieldBounds: Bounds[] = [
  { min: 0, max: 59 },
  { min: 0, max: 23 },
  { min: 1, max: 31 },
  { min: 1, max: 12, names: shortMonths },
  { min: 0, max: 6, names: shortDays },
];

class CronFault extends Error {}

function cronNumber(s: string, expr: string): number {
  if (!/^\d{1,9}$/.test(s)) throw new CronFault(`failed to parse int from ${s}: ${expr}`);
  return Number(s);
}

function numberOrName(s: string, b: Bounds, expr: string): number {
  const i = b.names?.indexOf(s.toLowerCase()) ?? -1;
  return i >= 0 ? b.min + i : cronNumber(s, expr);
}

// The values of one comma-separated part, and whether it counts as "*".
function cronRange(expr: string, b: Bounds): { values: number[]; star: boolean } {
  const rangeAndStep = expr.split('/');
  if (rangeAndStep.length > 2) throw new CronFault(`too many slashes: ${expr}`);
  const lowHigh = rangeAndStep[0]!.split('-');
  let start: number, end: number, star = false;
  if (lowHigh[0] === '*' || lowHigh[0] === '?') {
    if (lowHigh.length > 1) throw new CronFault(`too many hyphens: ${expr}`);
    [start, end, star] = [b.min, b.max, true];
  } else {
    if (lowHigh.length > 2) throw new CronFault(`too many hyphens: ${expr}`);
    start = end = numberOrName(lowHigh[0]!, b, expr);
    if (lowHigh.length === 2) end = numberOrName(lowHigh[1]!, b, expr);
  }
  let step = 1;
  if (rangeAndStep.length === 2) {
    step = cronNumber(rangeAndStep[1]!, expr);
    if (lowHigh.length === 1) end = b.max; // "a/n" runs to the maximum
    if (step > 1) star = false;
  }
  if (start < b.min) throw new CronFault(`beginning of range (${start}) below minimum (${b.min}): ${expr}`);
  if (end > b.max) throw new CronFault(`end of range (${end}) above maximum (${b.max}): ${expr}`);
  if (start > end) throw new CronFault(`beginning of range (${start}) beyond end of range (${end}): ${expr}`);
  if (step === 0) throw new CronFault(`step of range should be a positive number: ${expr}`);
  const values: number[] = [];
  for (let v = start; v <= end; v += step) values.push(v);
  return { values, star };
}

function cronField(field: string, b: Bounds): { values: Set<number>; star: boolean } {
  const values = new Set<number>();
  let star = false;
  for (const part of field.split(',')) {
    const r = cronRange(part, b);
    r.values.forEach((v) => values.add(v));
    star ||= r.star;
  }
  return { values, star };
}

// A Go-style duration as the server reads it ("90s", "1h30m", "1.5h").
const durationPattern = /^[-+]?(0|((\d+\.?\d*|\.\d+)(ns|us|µs|μs|ms|s|m|h))+)$/;

const daysInMonth = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

// The parser's complaint about an expression, or undefined when it reads.
export function cronProblem(exprIn: string): string | undefined {
  try {
    let expr = exprIn.trim();
    if (!expr) return 'empty spec string';
    if (expr.startsWith('TZ=') || expr.startsWith('CRON_TZ=')) {
      const sp = expr.search(/[ \t]/);
      if (sp < 0 || !expr.slice(sp).trim()) return `time zone without a schedule: ${expr}`;
      expr = expr.slice(sp).trim();
    }
    if (expr.startsWith('@')) {
      if (/^@every[ \t]/.test(expr)) {
        const text = expr.slice(6).trim();
        if (!durationPattern.test(text)) return `failed to parse duration ${expr}: invalid duration ${text}`;
        if (text.startsWith('-') || /^[+]?0$/.test(text) || !/[1-9]/.test(text)) return `@every needs a positive duration: ${expr}`;
        return undefined;
      }
      if (!['@yearly', '@annually', '@monthly', '@weekly', '@daily', '@midnight', '@hourly'].includes(expr))
        return `unrecognized descriptor: ${expr}`;
      return undefined;
    }
    const fs = expr.split(/\s+/).filter(Boolean);
    if (fs.length !== 5) return `expected exactly 5 fields, found ${fs.length}: [${fs.join(' ')}]`;
    const [, , dom, month, dow] = fs.map((f, i) => cronField(f, fieldBounds[i]!));
    // A day must match both day fields when either is starred: some chosen
    // month must then hold some chosen day of the month.
    if (dom!.star || dow!.star) {
      const fires = [...month!.values].some((m) => [...dom!.values].some((d) => d <= daysInMonth[m - 1]!));
      if (!fires) return `never fires: no chosen month has the chosen day of the month: ${exprIn}`;
    }
    return undefined;
  } catch (e) {
    if (e instanceof CronFault) return e.message;
    throw e;
  }
}
