export { default } from "./BooksPage";
