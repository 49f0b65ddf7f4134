export { default } from "./VoicesPage";
