// Russian plural forms: 1 участник, 2 участника, 5 участников, 21 участник, 11 участников.

export type PluralForms = readonly [one: string, few: string, many: string];

export const PARTICIPANTS: PluralForms = ["участник", "участника", "участников"];

/** The form of a noun that goes with `count`. */
export function pluralForm(count: number, [one, few, many]: PluralForms): string {
  const whole = Math.abs(Math.trunc(count));
  const lastTwo = whole % 100;
  const last = whole % 10;
  if (lastTwo >= 11 && lastTwo <= 14) return many;
  if (last === 1) return one;
  if (last >= 2 && last <= 4) return few;
  return many;
}

/** "5 участников". */
export function countOf(count: number, forms: PluralForms): string {
  return `${count} ${pluralForm(count, forms)}`;
}
