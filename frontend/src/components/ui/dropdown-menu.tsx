import * as Menu from "@radix-ui/react-dropdown-menu";
import { Check } from "lucide-react";
import type { ReactNode } from "react";
import { cn } from "../../lib/utils";

export const DropdownMenu = Menu.Root;
export const DropdownMenuTrigger = Menu.Trigger;

export function DropdownMenuContent({ children, align = "end", className }: { children: ReactNode; align?: "start" | "end"; className?: string }) {
  return (
    <Menu.Portal>
      <Menu.Content
        align={align}
        sideOffset={4}
        className={cn("z-50 min-w-[10rem] rounded-md border border-slate-700 bg-slate-900 p-1 text-slate-200 shadow-lg", className)}
      >
        {children}
      </Menu.Content>
    </Menu.Portal>
  );
}

export function DropdownMenuItem({ children, onSelect }: { children: ReactNode; onSelect?: () => void }) {
  return (
    <Menu.Item
      onSelect={onSelect}
      className="flex cursor-pointer select-none items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-slate-800"
    >
      {children}
    </Menu.Item>
  );
}

export function DropdownMenuLabel({ children }: { children: ReactNode }) {
  return <Menu.Label className="px-2 py-1.5 text-xs font-semibold text-slate-400">{children}</Menu.Label>;
}

export const DropdownMenuRadioGroup = Menu.RadioGroup;

// An item of a menu that holds one chosen value: the chosen one carries a check.
export function DropdownMenuRadioItem({ children, value }: { children: ReactNode; value: string }) {
  return (
    <Menu.RadioItem
      value={value}
      className="relative flex cursor-pointer select-none items-center gap-2 rounded-sm py-1.5 pl-7 pr-2 text-sm outline-none data-[highlighted]:bg-slate-800"
    >
      <Menu.ItemIndicator className="absolute left-2 inline-flex">
        <Check className="h-4 w-4 text-accent" aria-hidden />
      </Menu.ItemIndicator>
      {children}
    </Menu.RadioItem>
  );
}
