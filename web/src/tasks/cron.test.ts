import { describe, expect, it } from 'vitest';
import { cronProblem, describeCron, presets } from './cron';

describe('describeCron', () => {
  const cases: [string, string | undefined, string | undefined][] = [
    ['0 9 * * *', 'Every day at 09:00', '每天 09:00'],
    ['30 7 * * 1-5', 'Weekdays at 07:30', '工作日 07:30'],
    ['0 18 * * sat,SUN', 'Weekends at 18:00', '周末 18:00'],
    ['0 9 * * 1,3', 'Every Monday and Wednesday at 09:00', '每周一、周三 09:00'],
    ['0 9,17 * * *', 'Every day at 09:00 and 17:00', '每天 09:00、17:00'],
    ['0 9 1,15 * *', 'On day 1 and 15 of the month at 09:00', '每月 1、15 日 09:00'],
    ['0 0 1 1 *', 'On day 1 of the month in January at 00:00', '1 月每月 1 日 00:00'],
    ['*/15 * * * *', 'Every 15 minutes', '每 15 分钟'],
    ['* * * * *', 'Every minute', '每分钟'],
    ['5 * * * *', 'Every hour at minute 5', '每小时第 5 分钟'],
    ['0 */2 * * *', 'Every 2 hours at minute 0', '每 2 小时（第 0 分钟）'],
    ['@daily', 'Every day at 00:00', '每天 00:00'],
    ['@every 90m', 'Every 90 minutes', '每 90 分钟'],
    ['@every 1h30m', 'Every 1 h 30 min', '每 1 小时 30 分钟'],
    ['CRON_TZ=Asia/Shanghai 0 8 * * *', 'Every day at 08:00 (Asia/Shanghai)', '每天 08:00 (Asia/Shanghai)'],
    ['0 9 * * 1/2', undefined, undefined],
    ['0 9 * *', undefined, undefined],
    ['TZ=UTC', undefined, undefined],
    ['61 9 * * *', undefined, undefined],
  ];
  for (const [expr, en, zh] of cases) {
    it(expr, () => {
      expect(describeCron(expr, 'en')).toBe(en);
      expect(describeCron(expr, 'zh')).toBe(zh);
    });
  }
  it('describes every preset', () => {
    for (const p of presets) {
      expect(describeCron(p.expr, 'en')).toBeTruthy();
      expect(describeCron(p.expr, 'zh')).toBeTruthy();
    }
  });
});

describe('cronProblem', () => {
  // The server parser's words for each fault; undefined for what it reads.
  it.each([
    ['0 9 * * *', undefined],
    ['*/15 9-17 * jan-MAR mon-fri', undefined],
    ['5/10 * ? * *', undefined],
    ['@daily', undefined],
    ['@every 1h30m', undefined],
    ['CRON_TZ=Asia/Shanghai 0 8 * * *', undefined],
    ['0 0 29 2 *', undefined],
    ['0 0 30 2 1', undefined], // either day field may match
    ['', 'empty spec string'],
    ['61 25 * *', 'expected exactly 5 fields, found 4: [61 25 * *]'],
    ['61 25 * * *', 'end of range (61) above maximum (59): 61'],
    ['0 25 * * *', 'end of range (25) above maximum (23): 25'],
    ['0 9 0 * *', 'beginning of range (0) below minimum (1): 0'],
    ['0 9 * * 7', 'end of range (7) above maximum (6): 7'],
    ['0 9 * * fri-mon', 'beginning of range (5) beyond end of range (1): fri-mon'],
    ['*/0 * * * *', 'step of range should be a positive number: */0'],
    ['1/2/3 * * * *', 'too many slashes: 1/2/3'],
    ['1-2-3 * * * *', 'too many hyphens: 1-2-3'],
    ['*-2 * * * *', 'too many hyphens: *-2'],
    ['x * * * *', 'failed to parse int from x: x'],
    ['0 0 30 2 *', 'never fires: no chosen month has the chosen day of the month: 0 0 30 2 *'],
    ['@fortnightly', 'unrecognized descriptor: @fortnightly'],
    ['@every soon', 'failed to parse duration @every soon: invalid duration soon'],
    ['@every 0s', '@every needs a positive duration: @every 0s'],
    ['TZ=UTC', 'time zone without a schedule: TZ=UTC'],
  ])('%j', (expr, want) => {
    expect(cronProblem(expr)).toBe(want);
  });
});
