import { Toaster as Sonner } from "sonner";

export function Toaster() {
  return <Sonner position="bottom-right" theme="dark" richColors expand />;
}

export { toast } from "sonner";
