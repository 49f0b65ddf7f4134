import { forwardRef } from "react";
import { Button, type ButtonProps } from "./button";
import { Tooltip } from "./tooltip";

// A button that shows only an icon: its name is spoken through aria-label and shown in a tooltip.
export const IconButton = forwardRef<HTMLButtonElement, ButtonProps & { label: string }>(
  ({ label, variant = "ghost", size = "icon", ...props }, ref) => (
    <Tooltip label={label}>
      <Button ref={ref} aria-label={label} variant={variant} size={size} {...props} />
    </Tooltip>
  ),
);
IconButton.displayName = "IconButton";
