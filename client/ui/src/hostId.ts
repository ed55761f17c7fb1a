export const HOST_ID_LENGTH = 9;

/** The first nine ASCII digits of `value`; everything else is dropped. */
export function hostIdDigits(value: string): string {
  return value.replace(/[^0-9]/g, '').slice(0, HOST_ID_LENGTH);
}

/** Display form of a host ID: digits in groups of three ("123 456 789"). */
export function formatHostId(value: string): string {
  return hostIdDigits(value).replace(/([0-9]{3})(?=[0-9])/g, '$1 ').trim();
}
