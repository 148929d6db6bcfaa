export interface SelectOption {
  value: string;
  label: string;
  /** Only where two options may share a value (devices listed before permission). */
  key?: string;
}

/** A labelled drop-down list: the settings forms' one kind of choice. */
export function SelectField({
  label,
  value,
  options,
  onChange,
}: {
  label: string;
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
}) {
  return (
    <label>
      {label}
      <select value={value} onChange={(event) => onChange(event.target.value)}>
        {options.map((option) => (
          <option key={option.key ?? option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    </label>
  );
}
